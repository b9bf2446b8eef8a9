#!/usr/bin/env python3
"""Known answers for mesh keys and seed proofs, computed with
python3-cryptography's HKDF and HMAC, independently of the C++ code.

Writes ../fixtures/seedproof_kat.json; run it again only when adding cases.
"""
import json
import os
import struct

from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def mesh_key(seed: bytes, name: str, epoch: int) -> bytes:
    n = name.encode()
    info = b"zyl-core/mesh/mk/v1" + struct.pack(">I", len(n)) + n + struct.pack(">Q", epoch)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(seed)


def proof(key: bytes, label: bytes, name: str, epoch: int, dk: bytes, ak: bytes, dn: bytes, an: bytes) -> bytes:
    n = name.encode()
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(b"zyl-core/mesh/seedproof/v1" + label + struct.pack(">I", len(n)) + n
             + struct.pack(">Q", epoch) + dk + ak + dn + an)
    return h.finalize()


def public_key(fill: int) -> bytes:
    priv = Ed25519PrivateKey.from_private_bytes(bytes([fill]) * 32)
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


CASES = [
    # seed, name, epoch, dialer key fill, acceptor key fill, nonce fills
    (bytes(range(20)), "home", 1, 1, 2, 0x11, 0x22),
    (b"", "", 0, 3, 4, 0x00, 0xff),
    (b"\x00", "Home", 2**64 - 1, 5, 6, 0xa5, 0x5a),
    (bytes(range(256)) * 2, "r\u00e9seau-\u7f51", 2**32, 7, 8, 0x01, 0x02),
]

out = []
for seed, name, epoch, dfill, afill, dnf, anf in CASES:
    dk, ak = public_key(dfill), public_key(afill)
    dn, an = bytes([dnf]) * 32, bytes([anf]) * 32
    mk = mesh_key(seed, name, epoch)
    out.append({
        "seed_hex": seed.hex(),
        "name": name,
        "epoch": epoch,
        "dialer_key_hex": dk.hex(),
        "acceptor_key_hex": ak.hex(),
        "dialer_nonce_hex": dn.hex(),
        "acceptor_nonce_hex": an.hex(),
        "mesh_key_hex": mk.hex(),
        "dialer_proof_hex": proof(mk, b"dialer", name, epoch, dk, ak, dn, an).hex(),
        "acceptor_proof_hex": proof(mk, b"acceptor", name, epoch, dk, ak, dn, an).hex(),
    })

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "seedproof_kat.json")
with open(path, "w", encoding="utf-8") as f:
    json.dump(out, f, indent=2, ensure_ascii=False)
    f.write("\n")

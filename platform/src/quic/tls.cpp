// TLS 1.3 with raw Ed25519 public keys in both directions (RFC 7250).
#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <fmt/format.h>

#include "core.hpp"

namespace zyl::platform::quic::detail {

namespace {

// AES-128-GCM first: GnuTLS 3.7's ChaCha20 is several times slower here.
// QUIC forbids the TLS 1.3 compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

// rv must be a GnuTLS code, since gnutls_strerror is what turns it into text.
IoError tls_error(std::string_view what, int rv) {
  return IoError(ErrorKind::Other, fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

// Borrows the bytes without copying, so the buffer must stay alive while GnuTLS reads the datum.
// The const_cast is there only because gnutls_datum_t has no const form.
gnutls_datum_t datum(const void* p, std::size_t n) {
  return gnutls_datum_t{static_cast<unsigned char*>(const_cast<void*>(p)), static_cast<unsigned>(n)};
}

}  // namespace

// Either handle can still be null here, because make_tls_context drops a half-built context when
// one of its early steps fails. Sessions refer to cred rather than copying it, so they must be
// gone first.
TlsContext::~TlsContext() {
  if (cred) gnutls_certificate_free_credentials(cred);
  if (prio) gnutls_priority_deinit(prio);
}

IoResult<std::unique_ptr<TlsContext>> make_tls_context(const SecretKey& key, std::vector<std::string> alpns) {
  auto ctx = std::make_unique<TlsContext>();
  ctx->alpns = std::move(alpns);
  int rv = gnutls_priority_init2(&ctx->prio, kPriority, nullptr, 0);
  if (rv < 0) return std::unexpected(tls_error("tls priorities", rv));
  rv = gnutls_certificate_allocate_credentials(&ctx->cred);
  if (rv < 0) return std::unexpected(tls_error("tls credentials", rv));

  EndpointId pub = key.public_key();
  gnutls_datum_t x = datum(pub.bytes.data(), pub.bytes.size());
  gnutls_datum_t k = datum(key.seed().data(), key.seed().size());

  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pk = nullptr;
  gnutls_pcert_st pcert{};
  // Each step runs only while rv is 0, so the first failure skips the rest and its code is the one
  // reported.
  rv = gnutls_privkey_init(&priv);
  if (rv == 0) rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv == 0) rv = gnutls_pubkey_init(&pk);
  if (rv == 0) rv = gnutls_pubkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv == 0) {
    rv = gnutls_pcert_import_rawpk(&pcert, pk, 0);  // takes pk
    // The pcert owns the key from here on; clearing pk keeps the cleanup below from freeing it a
    // second time.
    if (rv == 0) pk = nullptr;
  }
  if (rv == 0) {
    rv = gnutls_certificate_set_key(ctx->cred, nullptr, 0, &pcert, 1, priv);  // takes both
    if (rv == 0) priv = nullptr;
  }
  if (rv < 0) {
    if (pk) gnutls_pubkey_deinit(pk);
    if (priv) gnutls_privkey_deinit(priv);
    return std::unexpected(tls_error("tls key", rv));
  }
  return ctx;
}

// A server offers ctx.alpns and ignores client_alpn; a client does the reverse. ref and the
// ConnState behind its user_data must outlive the handshake, since the verify callback reads both.
// The caller owns the returned session.
IoResult<gnutls_session_t> make_tls_session(const TlsContext& ctx, bool server, const std::string& client_alpn,
                                            ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t s = nullptr;
  // Raw public keys are off in GnuTLS unless asked for, and QUIC does not use TLS's EndOfEarlyData
  // message.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return std::unexpected(tls_error("tls session", rv));
  // Once gnutls_init has succeeded, error returns go through here so that the session is freed.
  auto fail = [&](std::string_view what, int code) -> IoResult<gnutls_session_t> {
    gnutls_deinit(s);
    return std::unexpected(tls_error(what, code));
  };
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The glue's result is not a GnuTLS code, so a generic one stands in for tls_error to print.
  if (rv != 0) return fail("quic tls glue", GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_priority_set(s, ctx.prio)) < 0) return fail("tls priorities", rv);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, ctx.cred)) < 0) return fail("tls credentials", rv);
  // ngtcp2's glue reads this same pointer, so it has to be the conn_ref; the ConnState is reached
  // through its user_data.
  gnutls_session_set_ptr(s, ref);
  // With raw keys there is no chain to check: the peer's key is its identity. GnuTLS takes a plain
  // function pointer, so the lambda captures nothing, and a nonzero return ends the handshake.
  gnutls_session_set_verify_function(s, [](gnutls_session_t session) -> int {
    auto* r = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<ConnState*>(r->user_data);
    // GnuTLS carries only the error code, so the reason is left in the ConnState.
    auto fail_with = [&](std::string text) {
      c->verify_error = std::move(text);
      return GNUTLS_E_CERTIFICATE_ERROR;
    };
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
      return fail_with("peer did not present a raw public key");
    unsigned n = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
    if (!peers || n != 1) return fail_with("peer presented no key");
    gnutls_pubkey_t pk = nullptr;
    if (gnutls_pubkey_init(&pk) < 0) return fail_with("out of memory");
    int rc = gnutls_pubkey_import(pk, &peers[0], GNUTLS_X509_FMT_DER);
    std::optional<EndpointId> id;
    // id stays empty if parsing, the algorithm, the export or the curve is wrong, so one test
    // after the deinit covers them all. A P-256 key, for instance, parses but stops here.
    if (rc == 0 && gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
      gnutls_ecc_curve_t curve{};
      gnutls_datum_t xd{}, yd{};
      if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &xd, &yd, 0) == 0) {
        if (curve == GNUTLS_ECC_CURVE_ED25519) id = EndpointId::from_bytes({xd.data, xd.size});
        gnutls_free(xd.data);
        // Ed25519 has no y coordinate, so this is null, which is harmless to free.
        gnutls_free(yd.data);
      }
    }
    gnutls_pubkey_deinit(pk);
    if (!id) return fail_with("peer key is not a valid ed25519 public key");
    // Without a pinned id, any valid Ed25519 key is accepted and merely recorded.
    if (c->pinned && *c->pinned != *id)
      return fail_with(fmt::format("peer key {} is not the dialled endpoint id {}", id->to_hex(), c->pinned->to_hex()));
    c->peer_key = id;
    return 0;
  });

  std::vector<gnutls_datum_t> protos;
  if (server) {
    // A TLS client sends its key only when asked, and without one the server could not tell who
    // connected.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    for (const auto& a : ctx.alpns) protos.push_back(datum(a.data(), a.size()));
    // With no protocols configured no list is set, nothing can be selected, and the hook below
    // turns every hello away. Otherwise the server's order wins: with a, b here and b, a from the
    // client, a is chosen.
    if (!protos.empty() &&
        (rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                        GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE)) < 0)
      return fail("tls alpn", rv);
    // GnuTLS refuses a list with no protocol of ours, but lets a hello that
    // names none at all through: refuse that too, before the connection is
    // anyone's (the alert becomes no_application_protocol, 0x178).
    gnutls_handshake_set_post_client_hello_function(s, [](gnutls_session_t session) -> int {
      gnutls_datum_t d{};
      if (gnutls_alpn_get_selected_protocol(session, &d) < 0 || d.size == 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
      return 0;
    });
  } else if (!client_alpn.empty()) {
    protos.push_back(datum(client_alpn.data(), client_alpn.size()));
    if ((rv = gnutls_alpn_set_protocols(s, protos.data(), 1, GNUTLS_ALPN_MANDATORY)) < 0) return fail("tls alpn", rv);
  }
  return s;
}

std::string alert_name(std::uint8_t alert) {
  const char* n = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  std::string s = n ? n : "unknown";
  // tolower is undefined for negative values, hence the cast through unsigned char.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return fmt::format("{} ({})", s, alert);
}

}  // namespace zyl::platform::quic::detail

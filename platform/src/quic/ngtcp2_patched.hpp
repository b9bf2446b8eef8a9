// ngtcp2's header as this build patches it (platform/quic/ngtcp2-reordering.patch).
// The endpoint reads the fields the patch adds to ngtcp2_conn_stat, and the
// library copies that struct whole: any other header must fail the build
// instead of lending a struct of another layout.
#pragma once

#include <ngtcp2/ngtcp2.h>

#if !defined(ZYL_NGTCP2_PATCH_VERSION)
#error "ngtcp2/ngtcp2.h is not patched with platform/quic/ngtcp2-reordering.patch (an unpatched or system header came first)"
#elif ZYL_NGTCP2_PATCH_VERSION != 1
#error "ngtcp2/ngtcp2.h carries another version of platform/quic/ngtcp2-reordering.patch than this code reads"
#endif

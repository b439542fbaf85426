#pragma once

namespace ombrix::tls {

// Initialises the TLS stack behind every HTTP client (libcurl with OpenSSL) once per process.
// Safe from any thread: concurrent first callers wait until it is done. Every code path that
// builds an HTTP client calls it first; the shell calls it at start-up.
void ensure_crypto_provider();

}  // namespace ombrix::tls

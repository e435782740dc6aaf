#pragma once

namespace common {

// Adds the build's extra CA file (ORVANE_EXTRA_CA_FILE) to an OpenSSL context's store, which
// the HTTP client has already filled from the system: trusted in addition to the system store,
// never instead. `sslContext` is the SSL_CTX the client hands to its TLS set-up hook. False
// when the file cannot be loaded.
bool AddExtraCA(void* sslContext);

}  // namespace common

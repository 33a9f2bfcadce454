// Where TLS clients find the authorities they trust: the file that SSL_CERT_FILE names (the
// OpenSSL convention), else the system's trust store (the empty text).
#pragma once

#include <string>

std::string DefaultTrustStore();

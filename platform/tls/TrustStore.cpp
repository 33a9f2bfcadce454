#include "platform/tls/TrustStore.h"

#include <cstdlib>

std::string DefaultTrustStore() {
    // libcurl names the system bundle itself, which hides OpenSSL's own reading of the variable.
    const char* file = std::getenv("SSL_CERT_FILE");
    return file ? std::string(file) : std::string();
}

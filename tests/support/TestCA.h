// A certificate authority of the test's own, made with the openssl command line: a server
// certificate for 127.0.0.1 and localhost signed by it, one signed by it that has expired, and
// one from another authority the test does not trust. Clients trust CaFile() only, so nothing
// of the machine's trust store changes.
#pragma once

#include <string>

#include "support/TestSupport.h"

namespace testsupport {

struct CertPair {
    std::string certFile;
    std::string keyFile;
};

class TestCA {
public:
    TestCA();  // throws std::runtime_error when openssl fails
    const std::string& CaFile() const { return caFile_; }
    const CertPair& Server() const { return server_; }
    const CertPair& Expired() const { return expired_; }
    const CertPair& Untrusted() const { return untrusted_; }

private:
    TempDir dir_;
    std::string caFile_;
    CertPair server_, expired_, untrusted_;
};

}  // namespace testsupport

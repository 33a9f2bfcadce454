/*
 * Builds the test certificates at construction by running the openssl command line in a TempDir.
 * It makes an EC prime256v1 CA, a server certificate signed by it with the extensions in ext.cnf,
 * an expired certificate issued through openssl ca for the same request and key with fixed past
 * dates, and a self-signed certificate with an unrelated key. Every command goes through Run, so
 * the first one that fails throws and construction stops.
 */
#include "support/TestCA.h"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

void Run(const std::string& command) {
    // Output is discarded. Any nonzero shell status throws, naming the command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("openssl failed: " + command);
}

}  // namespace

TestCA::TestCA() {
    // The TempDir path ends with "/", so names are appended directly.
    const std::string d = dir_.Path();
    const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out ";
    WriteFile(d + "ext.cnf",
              "basicConstraints=CA:FALSE\n"
              "keyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // "openssl ca" is the one that takes explicit validity dates, for the expired certificate.
    WriteFile(d + "ca.cnf",
              "[ca]\ndefault_ca=test\n"
              "[test]\ndatabase=" +
                  d + "index.txt\nnew_certs_dir=" + d + "\nserial=" + d +
                  "serial\n"
                  "certificate=" +
                  d + "ca.pem\nprivate_key=" + d +
                  "ca.key\ndefault_md=sha256\n"
                  "policy=any\nunique_subject=no\nemail_in_dn=no\n"
                  "[any]\ncommonName=supplied\n");
    // openssl ca needs an existing index file and a serial file, and reads the serial as hex.
    WriteFile(d + "index.txt", "");
    WriteFile(d + "serial", "1000\n");

    caFile_ = d + "ca.pem";
    Run(key + d + "ca.key");
    Run("openssl req -x509 -new -key " + d + "ca.key -subj /CN=QVPontra2-Test-CA -days 2 -sha256 -out " +
        caFile_ + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");

    server_ = {d + "server.pem", d + "server.key"};
    Run(key + server_.keyFile);
    Run("openssl req -new -key " + server_.keyFile + " -subj /CN=localhost -out " + d + "server.csr");
    // -CAcreateserial creates the serial file that x509 needs beside the CA certificate.
    Run("openssl x509 -req -in " + d + "server.csr -CA " + caFile_ + " -CAkey " + d +
        "ca.key -CAcreateserial -days 2 -sha256 -extfile " + d + "ext.cnf -out " + server_.certFile);

    // Reusing the server key and CSR leaves only the validity dates and the serial different from
    // the server certificate.
    expired_ = {d + "expired.pem", server_.keyFile};
    Run("openssl ca -batch -notext -config " + d + "ca.cnf -in " + d +
        "server.csr -startdate 20200101000000Z -enddate 20200201000000Z -extfile " + d + "ext.cnf -out " +
        expired_.certFile);

    untrusted_ = {d + "untrusted.pem", d + "untrusted.key"};
    Run(key + untrusted_.keyFile);
    // It has the same names as the server certificate but its own key and issuer, so only the
    // chain of trust differs.
    Run("openssl req -x509 -new -key " + untrusted_.keyFile + " -subj /CN=localhost -days 2 -sha256 -out " +
        untrusted_.certFile + " -addext subjectAltName=IP:127.0.0.1,DNS:localhost");
}

}  // namespace testsupport

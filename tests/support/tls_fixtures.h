// What the tests of the exporter's web configuration make for themselves:
// certificates made by openssl (a CA, a server certificate for 127.0.0.1
// and localhost, a client certificate, all signed by the CA, and a key that
// belongs to none of them) and bcrypt hashes made by the C library.
#ifndef STATPROBE_TEST_TLS_FIXTURES_H
#define STATPROBE_TEST_TLS_FIXTURES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_files.h"

// Why certificates cannot be made here ("" when they can).
std::string openssl_missing();

// The PEM files written in a directory, by their paths.
struct TestCertificates {
    std::string ca_cert, ca_key;
    std::string server_cert, server_key;  // SANs: DNS localhost, IP 127.0.0.1
    std::string client_cert, client_key;  // SAN: DNS prometheus.test
    std::string stray_key;                // belongs to no certificate
    std::string renewed_cert;             // another for server_key: CN renewed, serial 4
    std::string fake_cert, fake_key;      // self-signed, SAN: DNS prometheus.test
};

// Makes them in dir (EC P-256, valid for two days); a test failure, and
// empty paths, when openssl fails.
TestCertificates make_test_certificates(const std::string &dir);

// A suite whose tests share one set of certificates, made once in a
// directory of its own; each test skips itself where openssl is missing.
class CertificateSuite : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static TempDir *dir_;
    static TestCertificates *certs_;
};

// A bcrypt hash of password with the prefix ("$2y$", "$2b$", "$2a$") and
// cost given, made by crypt_gensalt_rn and crypt_r.
std::string bcrypt_hash(const std::string &password, const char *prefix = "$2y$", int cost = 4);

#endif

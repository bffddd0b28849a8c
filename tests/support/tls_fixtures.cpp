/*
 * Prepares key material for TLS tests by running the openssl program, and password hashes through
 * the crypt library. make_test_certificates chains the openssl steps and stops at the first that
 * fails. CertificateSuite runs that chain once per suite and keeps the result in static members,
 * which SetUp examines before a test starts. bcrypt_hash is independent of the certificates.
 */
#include "tls_fixtures.h"

#include <crypt.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/random.h>
#include <unistd.h>

#include "child_process.h"

std::string openssl_missing()
{
    return find_program({"openssl"}).empty() ? "no openssl installed" : "";
}

namespace {

bool run_openssl(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {find_program({"openssl"})};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // A failure is recorded in the running test together with openssl's error output, and the
    // returned false ends the caller's && chain.
    ProcessResult result = run_process(argv);
    EXPECT_EQ(describe_end(result), "exit 0") << result.err;
    return result.exit_status == 0;
}

bool make_key(const std::string &path)
{
    return run_openssl(
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path});
}

// NAME.crt for KEY.key, signed by the CA, with the serial and SANs given.
bool sign(const std::string &dir, const std::string &name, const std::string &key,
          const char *serial, const std::string &sans)
{
    std::string extensions = dir + "/" + name + ".ext";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it. The SANs go through this file because x509 -req does not by default copy
    // extensions from the request.
    std::ofstream(extensions) << "subjectAltName=" << sans << "\n";
    std::string request = dir + "/" + name + ".csr";
    return run_openssl({"req", "-new", "-key", dir + "/" + key + ".key", "-subj", "/CN=" + name,
                        "-out", request}) &&
           run_openssl({"x509", "-req", "-in", request, "-CA", dir + "/ca.crt", "-CAkey",
                        dir + "/ca.key", "-set_serial", serial, "-days", "2", "-extfile",
                        extensions, "-out", dir + "/" + name + ".crt"});
}

}  // namespace

TestCertificates make_test_certificates(const std::string &dir)
{
    TestCertificates c = {dir + "/ca.crt",     dir + "/ca.key",      dir + "/server.crt",
                          dir + "/server.key", dir + "/client.crt",  dir + "/client.key",
                          dir + "/stray.key",  dir + "/renewed.crt", dir + "/fake.crt",
                          dir + "/fake.key"};
    const std::string server_sans = "DNS:localhost,IP:127.0.0.1";
    // Order matters: sign reads ca.crt and ca.key, and a key must exist before its request. The
    // renewed certificate reuses server.key, so a server can switch to it by changing only the
    // certificate file.
    bool made =
        make_key(c.ca_key) &&
        run_openssl({"req", "-x509", "-new", "-key", c.ca_key, "-subj", "/CN=test CA", "-days", "2",
                     "-out", c.ca_cert}) &&
        make_key(c.server_key) && sign(dir, "server", "server", "2", server_sans) &&
        sign(dir, "renewed", "server", "4", server_sans) && make_key(c.client_key) &&
        sign(dir, "client", "client", "3", "DNS:prometheus.test") && make_key(c.stray_key) &&
        make_key(c.fake_key) &&
        run_openssl({"req", "-x509", "-new", "-key", c.fake_key, "-subj", "/CN=fake", "-days", "2",
                     "-addext", "subjectAltName=DNS:prometheus.test", "-out", c.fake_cert});
    return made ? c : TestCertificates{};
}

std::string bcrypt_hash(const std::string &password, const char *prefix, int cost)
{
    char random[16];
    EXPECT_EQ(getrandom(random, sizeof random, 0), static_cast<ssize_t>(sizeof random));
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // The cost is a base-2 logarithm: 4 means 16 rounds of key setup.
    if (crypt_gensalt_rn(prefix, static_cast<unsigned long>(cost), random, sizeof random, salt,
                         sizeof salt) == nullptr) {
        ADD_FAILURE() << "crypt_gensalt_rn " << prefix;
        return "";
    }
    crypt_data data = {};
    const char *hash = crypt_r(password.c_str(), salt, &data);
    // crypt_r may report failure by a string starting with '*' as well as by null. A good hash
    // points into data, and the return copies it out before data goes.
    if (hash == nullptr || hash[0] == '*') {
        ADD_FAILURE() << "crypt_r " << salt;
        return "";
    }
    return hash;
}

TempDir *CertificateSuite::dir_ = nullptr;
TestCertificates *CertificateSuite::certs_ = nullptr;

void CertificateSuite::SetUpTestSuite()
{
    dir_ = new TempDir();
    if (openssl_missing().empty())
        certs_ = new TestCertificates(make_test_certificates(dir_->path()));
}

// The pointers are static and shared by the derived suites, so they are reset for the next suite
// to fill.
void CertificateSuite::TearDownTestSuite()
{
    delete certs_;
    certs_ = nullptr;
    delete dir_;
    dir_ = nullptr;
}

// Two cases skip: certs_ is null without openssl, and ca_cert is empty when making them failed.
// The skip returns from this function only, so an overriding SetUp has to check IsSkipped() after
// calling it.
void CertificateSuite::SetUp()
{
    if (certs_ == nullptr || certs_->ca_cert.empty())
        GTEST_SKIP() << "cannot make certificates: " << openssl_missing();
}

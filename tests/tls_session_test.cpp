// The web configuration's TLS on a real libmicrohttpd server on loopback,
// given each connection's credentials and priorities as it starts, against
// a GnuTLS client with and without certificates: the client authentication
// policies, the allowed SANs, a certificate replaced while the server runs,
// the versions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "temp_files.h"
#include "tls_fixtures.h"
#include "tls_session.h"

namespace {

void notice(void *, MHD_Connection *connection, void **context, MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        *context = tls_session_started(info != nullptr ? info->tls_session : nullptr);
    } else {
        tls_session_closed(static_cast<tls_generation *>(*context));
    }
}

MHD_Result answer(void *, MHD_Connection *connection, const char *, const char *, const char *,
                  const char *, size_t *, void **)
{
    static char body[] = "served\n";
    MHD_Response *response =
        MHD_create_response_from_buffer(sizeof body - 1, body, MHD_RESPMEM_PERSISTENT);
    MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

// What a client saw of one connection.
struct Seen {
    bool served = false;      // the handshake passed and the request was answered
    std::string server_name;  // the CN of the server's certificate
    std::string version;      // the protocol negotiated
};

// One client connection: the handshake (verifying the server for
// localhost against the test's CA), then GET /.  Every wait is bounded.
class Client {
public:
    Client(int port, const TestCertificates &certs, const std::string &cert, const std::string &key,
           const char *priorities = nullptr)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit = {10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "connect: " << strerror(errno);
            return;
        }
        gnutls_certificate_allocate_credentials(&credentials_);
        gnutls_certificate_set_x509_trust_file(credentials_, certs.ca_cert.c_str(),
                                               GNUTLS_X509_FMT_PEM);
        if (!cert.empty()) {
            EXPECT_GE(gnutls_certificate_set_x509_key_file(credentials_, cert.c_str(), key.c_str(),
                                                           GNUTLS_X509_FMT_PEM),
                      0);
        }
        // The client sends its certificate even when it is not of a CA
        // the server names, as an attacker's would.
        gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_FORCE_CLIENT_CERT);
        if (priorities != nullptr)
            gnutls_priority_set_direct(session_, priorities, nullptr);
        else
            gnutls_set_default_priority(session_);
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
        gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9);
        gnutls_session_set_verify_cert(session_, "localhost", 0);
        gnutls_transport_set_int(session_, fd_);
        gnutls_handshake_set_timeout(session_, 10000);
        int rc;
        do {
            rc = gnutls_handshake(session_);
        } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
        handshaken_ = rc >= 0;
        if (handshaken_) {
            seen_.version = gnutls_protocol_get_name(gnutls_protocol_get_version(session_));
            unsigned count = 0;
            const gnutls_datum_t *chain = gnutls_certificate_get_peers(session_, &count);
            gnutls_x509_crt_t crt;
            gnutls_x509_crt_init(&crt);
            if (count > 0 && gnutls_x509_crt_import(crt, chain, GNUTLS_X509_FMT_DER) >= 0) {
                char cn[256];
                size_t size = sizeof cn;
                if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn,
                                                  &size) >= 0)
                    seen_.server_name.assign(cn, size);
            }
            gnutls_x509_crt_deinit(crt);
        }
    }
    ~Client()
    {
        if (session_ != nullptr)
            gnutls_deinit(session_);
        if (credentials_ != nullptr)
            gnutls_certificate_free_credentials(credentials_);
        if (fd_ >= 0)
            close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Asks for / and reads the answer to its end.  In TLS 1.3 a client
    // finishes its handshake before the server has judged its
    // certificate: a refusal shows here.
    Seen get()
    {
        if (!handshaken_)
            return seen_;
        static const char request[] = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
        if (gnutls_record_send(session_, request, sizeof request - 1) < 0)
            return seen_;
        std::string reply;
        char block[512];
        ssize_t got;
        while ((got = gnutls_record_recv(session_, block, sizeof block)) > 0 ||
               got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED)
            if (got > 0)
                reply.append(block, static_cast<size_t>(got));
        // The server answers in HTTP/1.1.
        seen_.served = reply.rfind("HTTP/1.1 200 ", 0) == 0 &&
                       reply.find("\r\n\r\nserved\n") != std::string::npos;
        return seen_;
    }

private:
    int fd_ = -1;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_session_t session_ = nullptr;
    bool handshaken_ = false;
    Seen seen_;
};

class TlsSessions : public CertificateSuite {
protected:
    static void SetUpTestSuite()
    {
        // A refused client may still be writing when the server closes.
        signal(SIGPIPE, SIG_IGN);
        CertificateSuite::SetUpTestSuite();
    }
    void SetUp() override
    {
        CertificateSuite::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES)
            << "libmicrohttpd is built without TLS";
        // The daemon starts with the plain configuration; each test makes
        // its own current.
        ASSERT_TRUE(use(""));
        std::string cert = read(certs_->server_cert), key = read(certs_->server_key);
        daemon_ = MHD_start_daemon(MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr,
                                   nullptr, answer, nullptr, MHD_OPTION_HTTPS_MEM_CERT,
                                   cert.c_str(), MHD_OPTION_HTTPS_MEM_KEY, key.c_str(),
                                   MHD_OPTION_NOTIFY_CONNECTION, notice, nullptr, MHD_OPTION_END);
        ASSERT_NE(daemon_, nullptr);
        port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    void TearDown() override
    {
        if (daemon_ != nullptr)
            MHD_stop_daemon(daemon_);
        tls_generation_make_current(nullptr);
        EXPECT_EQ(tls_generations_alive(), 0);
    }

    static std::string read(const std::string &path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Reads a configuration of the server certificate and the lines
    // given, and makes its TLS the current one.
    static bool use(const std::string &lines, const char *cert = "server.crt")
    {
        std::string path = dir_->path() + "/web.yml";
        std::ofstream(path) << "tls_server_config:\n  cert_file: " << cert
                            << "\n  key_file: server.key\n"
                            << lines;
        web_config config;
        std::string error;
        if (!read_web_config(path.c_str(), &config, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        tls_generation *g = tls_generation_load(config.tls, &error);
        if (g == nullptr) {
            ADD_FAILURE() << error;
            return false;
        }
        tls_generation_make_current(g);
        return true;
    }

    Seen fetch(const std::string &cert = "", const std::string &key = "",
               const char *priorities = nullptr)
    {
        Client client(port_, *certs_, cert, key, priorities);
        return client.get();
    }

    MHD_Daemon *daemon_ = nullptr;
    int port_ = 0;
};

TEST_F(TlsSessions, ClientCertificatesAreAskedForAndJudgedAsThePolicySays)
{
    enum presented { NONE, SIGNED, SELF_SIGNED };
    struct Row {
        const char *policy;
        presented client;
        bool served;
    };
    const std::string ca = "  client_ca_file: ca.crt\n";
    const std::string sans = "  client_allowed_sans: [other.test, prometheus.test]\n";
    const std::string wrong_sans = "  client_allowed_sans: [other.test, 127.0.0.1]\n";
    struct Policy {
        std::string lines;
        bool served[3];  // NONE, SIGNED, SELF_SIGNED
    } policies[] = {
        {"  client_auth_type: NoClientCert\n", {true, true, true}},
        {"  client_auth_type: RequestClientCert\n", {true, true, true}},
        {"  client_auth_type: RequireAnyClientCert\n", {false, true, true}},
        {"  client_auth_type: VerifyClientCertIfGiven\n" + ca, {true, true, false}},
        {"  client_auth_type: RequireAndVerifyClientCert\n" + ca, {false, true, false}},
        {"  client_auth_type: RequireAndVerifyClientCert\n" + ca + sans, {false, true, false}},
        {"  client_auth_type: RequireAndVerifyClientCert\n" + ca + wrong_sans,
         {false, false, false}},
        {"  client_auth_type: RequireAnyClientCert\n" + sans, {false, true, true}},
        {"  client_auth_type: RequireAnyClientCert\n" + wrong_sans, {false, false, false}},
    };
    for (const Policy &p : policies) {
        ASSERT_TRUE(use(p.lines));
        const std::string certs[3][2] = {{"", ""},
                                         {certs_->client_cert, certs_->client_key},
                                         {certs_->fake_cert, certs_->fake_key}};
        for (int c = NONE; c <= SELF_SIGNED; ++c) {
            SCOPED_TRACE(p.lines + "client: " +
                         (c == NONE     ? "none"
                          : c == SIGNED ? "signed"
                                        : "self-signed"));
            for (const char *version : {"NORMAL:-VERS-ALL:+VERS-TLS1.2", "NORMAL"}) {
                SCOPED_TRACE(version);
                EXPECT_EQ(fetch(certs[c][0], certs[c][1], version).served, p.served[c]);
            }
        }
    }
}

TEST_F(TlsSessions, ARenewedCertificateIsServedToTheNextConnection)
{
    ASSERT_TRUE(use(""));
    Seen before = fetch();
    EXPECT_TRUE(before.served);
    EXPECT_EQ(before.server_name, "server");

    // A connection that stays open keeps its generation while a new one
    // serves new connections.
    Client held(port_, *certs_, "", "");
    ASSERT_TRUE(use("", "renewed.crt"));
    Seen after = fetch();
    EXPECT_TRUE(after.served);
    EXPECT_EQ(after.server_name, "renewed");
    EXPECT_EQ(tls_generations_alive(), 2);
    Seen old = held.get();
    EXPECT_TRUE(old.served);
    EXPECT_EQ(old.server_name, "server");
    // Once the server has closed it, the old generation goes (waited for:
    // the server's thread closes it after its answer; within 5 s).
    for (int tries = 0; tries < 500 && tls_generations_alive() != 1; ++tries)
        usleep(10000);
    EXPECT_EQ(tls_generations_alive(), 1);
}

TEST_F(TlsSessions, EachConnectionGetsTheVersionsOfTheCurrentConfiguration)
{
    ASSERT_TRUE(use("  max_version: TLS12\n"));
    Seen seen = fetch();
    EXPECT_TRUE(seen.served);
    EXPECT_EQ(seen.version, "TLS1.2");
    ASSERT_TRUE(use("  min_version: TLS13\n"));
    seen = fetch();
    EXPECT_TRUE(seen.served);
    EXPECT_EQ(seen.version, "TLS1.3");
    EXPECT_FALSE(fetch("", "", "NORMAL:-VERS-ALL:+VERS-TLS1.2").served);
}

}  // namespace

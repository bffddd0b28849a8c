#include "tls_session.h"

#include <arpa/inet.h>
#include <cstring>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <vector>

struct tls_generation {
    gnutls_certificate_credentials_t credentials;
    gnutls_priority_t priorities;
    client_auth_type client_auth;
    std::vector<std::string> allowed_sans;
    int sessions;  // sessions that use it
    tls_generation *next;
};

namespace {

// The generations alive, and the one new sessions get.  The exporter is
// one thread: these are only touched from it.
tls_generation *alive = nullptr;
tls_generation *current = nullptr;

void free_generation(tls_generation *g)
{
    for (tls_generation **p = &alive; *p != nullptr; p = &(*p)->next)
        if (*p == g) {
            *p = g->next;
            break;
        }
    gnutls_certificate_free_credentials(g->credentials);
    gnutls_priority_deinit(g->priorities);
    delete g;
}

tls_generation *generation_of(gnutls_session_t session)
{
    void *credentials = nullptr;
    if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &credentials) < 0)
        return nullptr;
    for (tls_generation *g = alive; g != nullptr; g = g->next)
        if (g->credentials == credentials)
            return g;
    return nullptr;
}

// The certificate's subject alternative names as the format compares them:
// DNS names, e-mail addresses, IP addresses in their usual text, URIs.
bool has_allowed_san(const gnutls_datum_t &der, const std::vector<std::string> &allowed)
{
    gnutls_x509_crt_t certificate;
    if (gnutls_x509_crt_init(&certificate) < 0)
        return false;
    bool found = false;
    if (gnutls_x509_crt_import(certificate, &der, GNUTLS_X509_FMT_DER) >= 0) {
        for (unsigned i = 0; !found; ++i) {
            char value[1024];
            size_t size = sizeof value - 1;
            unsigned type = 0;
            int rc =
                gnutls_x509_crt_get_subject_alt_name2(certificate, i, value, &size, &type, nullptr);
            if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
                break;
            if (rc < 0)
                continue;
            std::string text;
            if (type == GNUTLS_SAN_IPADDRESS) {
                static const unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
                char address[INET6_ADDRSTRLEN];
                const char *written = nullptr;
                if (size == 4)
                    written = inet_ntop(AF_INET, value, address, sizeof address);
                else if (size == 16 && memcmp(value, MAPPED, 12) == 0)
                    written = inet_ntop(AF_INET, value + 12, address, sizeof address);
                else if (size == 16)
                    written = inet_ntop(AF_INET6, value, address, sizeof address);
                if (written != nullptr)
                    text = written;
            } else if (type == GNUTLS_SAN_DNSNAME || type == GNUTLS_SAN_RFC822NAME ||
                       type == GNUTLS_SAN_URI) {
                text.assign(value, size);
            }
            for (const std::string &name : allowed)
                found = found || (!text.empty() && text == name);
        }
    }
    gnutls_x509_crt_deinit(certificate);
    return found;
}

// Called by GnuTLS in the handshake, once the client's certificate (if
// any) has come: 0 lets the handshake go on.
int verify_client(gnutls_session_t session)
{
    const tls_generation *g = generation_of(session);
    if (g == nullptr)
        return -1;
    unsigned count = 0;
    const gnutls_datum_t *chain = gnutls_certificate_get_peers(session, &count);
    bool required = g->client_auth == CLIENT_AUTH_REQUIRE_ANY ||
                    g->client_auth == CLIENT_AUTH_REQUIRE_AND_VERIFY;
    if (chain == nullptr || count == 0)
        return required ? -1 : 0;
    if (g->client_auth == CLIENT_AUTH_VERIFY_IF_GIVEN ||
        g->client_auth == CLIENT_AUTH_REQUIRE_AND_VERIFY) {
        unsigned status = 0;
        if (gnutls_certificate_verify_peers2(session, &status) < 0 || status != 0)
            return -1;
    }
    if (!g->allowed_sans.empty() && !has_allowed_san(chain[0], g->allowed_sans))
        return -1;
    return 0;
}

gnutls_datum_t datum(const std::string &text)
{
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
            static_cast<unsigned>(text.size())};
}

}  // namespace

tls_generation *tls_generation_load(const web_tls_config &tls, std::string *error)
{
    auto *g = new tls_generation{};
    g->client_auth = tls.client_auth;
    g->allowed_sans = tls.client_allowed_sans;
    int rc = gnutls_certificate_allocate_credentials(&g->credentials);
    if (rc < 0) {
        *error = gnutls_strerror(rc);
        delete g;
        return nullptr;
    }
    rc = gnutls_priority_init(&g->priorities, tls.priorities.c_str(), nullptr);
    if (rc < 0) {
        *error = std::string("the priorities: ") + gnutls_strerror(rc);
        gnutls_certificate_free_credentials(g->credentials);
        delete g;
        return nullptr;
    }
    g->next = alive;
    alive = g;
    gnutls_datum_t cert = datum(tls.cert_pem);
    gnutls_datum_t key = datum(tls.key_pem);
    rc = gnutls_certificate_set_x509_key_mem2(g->credentials, &cert, &key, GNUTLS_X509_FMT_PEM,
                                              nullptr, 0);
    if (rc < 0) {
        *error = std::string("the certificate and key: ") + gnutls_strerror(rc);
        free_generation(g);
        return nullptr;
    }
    bool verifies = tls.client_auth == CLIENT_AUTH_VERIFY_IF_GIVEN ||
                    tls.client_auth == CLIENT_AUTH_REQUIRE_AND_VERIFY;
    if (!tls.client_ca_pem.empty()) {
        gnutls_datum_t ca = datum(tls.client_ca_pem);
        rc = gnutls_certificate_set_x509_trust_mem(g->credentials, &ca, GNUTLS_X509_FMT_PEM);
    } else if (verifies) {
        // No CAs given: the system's, as the format's Go servers use.
        rc = gnutls_certificate_set_x509_system_trust(g->credentials);
    }
    if (rc < 0) {
        *error = std::string("the client CAs: ") + gnutls_strerror(rc);
        free_generation(g);
        return nullptr;
    }
    gnutls_certificate_set_verify_function(g->credentials, verify_client);
    return g;
}

void tls_generation_make_current(tls_generation *generation)
{
    tls_generation *previous = current;
    current = generation;
    if (previous != nullptr && previous != generation && previous->sessions == 0)
        free_generation(previous);
}

tls_generation *tls_session_started(void *session)
{
    if (current == nullptr || session == nullptr)
        return nullptr;
    auto *s = static_cast<gnutls_session_t>(session);
    if (gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, current->credentials) < 0 ||
        gnutls_priority_set(s, current->priorities) < 0)
        return nullptr;
    gnutls_certificate_server_set_request(
        s, current->client_auth == CLIENT_AUTH_NONE ? GNUTLS_CERT_IGNORE
           : current->client_auth == CLIENT_AUTH_REQUIRE_ANY ||
                   current->client_auth == CLIENT_AUTH_REQUIRE_AND_VERIFY
               ? GNUTLS_CERT_REQUIRE
               : GNUTLS_CERT_REQUEST);
    ++current->sessions;
    return current;
}

void tls_session_closed(tls_generation *generation)
{
    if (generation == nullptr)
        return;
    if (--generation->sessions == 0 && generation != current)
        free_generation(generation);
}

int tls_generations_alive()
{
    int count = 0;
    for (const tls_generation *g = alive; g != nullptr; g = g->next)
        ++count;
    return count;
}

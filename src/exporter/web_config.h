// The web configuration file that Prometheus exporters share
// (--web.config.file): TLS, basic authentication users, response headers
// and a request rate limit.  Read with libyaml and checked as strictly as
// the format's own parser (unknown keys, wrong types, unknown names are
// errors), the files it names read and checked too, into a record that
// holds everything the server needs, so that a reload can swap one record
// for another.
#ifndef STATPROBE_WEB_CONFIG_H
#define STATPROBE_WEB_CONFIG_H

#include <string>
#include <utility>
#include <vector>

enum client_auth_type {
    CLIENT_AUTH_NONE,                // NoClientCert
    CLIENT_AUTH_REQUEST,             // RequestClientCert
    CLIENT_AUTH_REQUIRE_ANY,         // RequireAnyClientCert (or RequireClientCert)
    CLIENT_AUTH_VERIFY_IF_GIVEN,     // VerifyClientCertIfGiven
    CLIENT_AUTH_REQUIRE_AND_VERIFY,  // RequireAndVerifyClientCert
};

// TLS protocol versions, numbered as on the wire.
enum tls_version { TLS_1_0 = 0x0301, TLS_1_1 = 0x0302, TLS_1_2 = 0x0303, TLS_1_3 = 0x0304 };

struct web_tls_config {
    bool enabled = false;  // any of the certificate, key, CA or client_auth_type keys given
    // The certificate chain, key and client CAs, as PEM text: read from
    // cert_file, key_file and client_ca_file (paths relative to the
    // configuration file's directory) or given inline.
    std::string cert_pem;
    std::string key_pem;
    std::string client_ca_pem;
    std::string cert_file;  // as resolved, for messages; empty when inline
    std::string key_file;
    std::string client_ca_file;
    client_auth_type client_auth = CLIENT_AUTH_NONE;
    std::vector<std::string> client_allowed_sans;
    tls_version min_version = TLS_1_2;
    tls_version max_version = TLS_1_3;
    std::vector<std::string> cipher_suites;      // the format's names, as given
    std::vector<std::string> curve_preferences;  // the format's names, in order
    bool prefer_server_cipher_suites = true;
    // The GnuTLS priority string that says all of the above but the
    // certificates: versions, suites, groups, whose preference.
    std::string priorities;

    bool operator==(const web_tls_config &) const = default;
};

struct web_config {
    web_tls_config tls;
    bool http2 = true;  // accepted; this server speaks HTTP/1.1 only
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    std::vector<std::pair<std::string, std::string>> users;    // user, bcrypt hash
    long long rate_limit_interval_ns = 0;                      // 0: no limit
    int rate_limit_burst = 0;

    // Whether two readings say the same, the files they name included: a
    // reload that changes nothing is no reload.
    bool operator==(const web_config &) const = default;
};

// Reads and checks the file at path into *out.  On a fault returns false
// and sets *error to one line: the file, the line, the key and what is
// wrong ("web.yml:4: tls_server_config.min_version: unknown TLS version
// \"TLS14\"").
bool read_web_config(const char *path, web_config *out, std::string *error);

// Whether text is a bcrypt hash that crypt_r checks: $2a$, $2b$ or $2y$, a
// cost of 04 to 31, and the 53 characters of salt and hash.
bool is_bcrypt_hash(const std::string &text);

#endif

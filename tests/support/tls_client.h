// An HTTPS client for the exporter's tests, over GnuTLS: one request on a
// connection of its own to 127.0.0.1, the server verified for localhost
// against the test's CA, optionally with a client certificate.  Every wait
// is bounded.
#ifndef STATPROBE_TEST_TLS_CLIENT_H
#define STATPROBE_TEST_TLS_CLIENT_H

#include <string>
#include <vector>

#include "exporter_process.h"

struct HttpsAnswer : HttpAnswer {
    std::string server_name;      // the CN of the certificate the server sent
    std::string handshake_error;  // GnuTLS's words when the handshake failed
};

struct TlsClientFiles {
    std::string ca_file;              // the CA the server's certificate must chain to
    std::string cert_file, key_file;  // "" for none
};

// GET path with HTTP/1.1, Connection: close and the extra header lines.
HttpsAnswer https_get(int port, const std::string &path, const TlsClientFiles &files,
                      const std::vector<std::string> &headers = {}, int timeout_ms = 20000);

// "Authorization: Basic ..." for user and password.
std::string basic_authorization(const std::string &user, const std::string &password);

#endif

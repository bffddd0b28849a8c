/*
 * Performs one HTTPS GET against a loopback port and returns the outcome as a value, putting
 * connection and TLS failures into handshake_error as text. https_get connects, prepares the
 * session and, once the handshake has passed, notes the peer's name, sends the request and has
 * read_answer split the reply. The descriptor, credentials and session live only within that call.
 * basic_authorization stands apart and builds a line that a caller can pass among the extra
 * headers.
 */
#include "tls_client.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string server_common_name(gnutls_session_t session)
{
    unsigned count = 0;
    const gnutls_datum_t *chain = gnutls_certificate_get_peers(session, &count);
    std::string name;
    gnutls_x509_crt_t crt;
    if (count == 0 || gnutls_x509_crt_init(&crt) < 0)
        return name;
    char cn[256];
    // size goes in as the buffer's capacity and comes back as the length of the name, so the
    // assign takes just the text.
    size_t size = sizeof cn;
    if (gnutls_x509_crt_import(crt, chain, GNUTLS_X509_FMT_DER) >= 0 &&
        gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &size) >= 0)
        name.assign(cn, size);
    gnutls_x509_crt_deinit(crt);
    return name;
}

void read_answer(gnutls_session_t session, HttpsAnswer *answer)
{
    std::string raw;
    char block[16384];
    ssize_t got;
    while ((got = gnutls_record_recv(session, block, sizeof block)) > 0 || got == GNUTLS_E_AGAIN ||
           got == GNUTLS_E_INTERRUPTED)
        if (got > 0)
            raw.append(block, static_cast<size_t>(got));
    // An error after some bytes have arrived is not reported, nor is a peer that closes without a
    // TLS close alert.
    if (got < 0 && got != GNUTLS_E_PREMATURE_TERMINATION && raw.empty())
        answer->handshake_error = gnutls_strerror(static_cast<int>(got));
    if (raw.compare(0, 9, "HTTP/1.1 ") == 0 || raw.compare(0, 9, "HTTP/1.0 ") == 0)
        answer->status = static_cast<int>(strtol(raw.c_str() + 9, nullptr, 10));
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
        // The +2 keeps the CRLF of the last header line. For "HTTP/1.1 200 OK\r\n\r\nhi", head_end
        // is 15, head has 17 characters and body starts at 19.
        answer->head = raw.substr(0, head_end + 2);
        answer->body = raw.substr(head_end + 4);
    }
}

}  // namespace

HttpsAnswer https_get(int port, const std::string &path, const TlsClientFiles &files,
                      const std::vector<std::string> &headers, int timeout_ms)
{
    HttpsAnswer answer;
    int fd = connect_loopback(port);
    if (fd < 0) {
        answer.handshake_error = "no connection";
        return answer;
    }
    // 1500 ms becomes 1 s and 500000 us.
    timeval limit = {timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_certificate_set_x509_trust_file(credentials, files.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (!files.cert_file.empty())
        gnutls_certificate_set_x509_key_file(credentials, files.cert_file.c_str(),
                                             files.key_file.c_str(), GNUTLS_X509_FMT_PEM);
    gnutls_init(&session, GNUTLS_CLIENT);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
    // Makes the chain and host name check part of the handshake, so a refused certificate shows up
    // in rc; it must be set before the handshake runs.
    gnutls_session_set_verify_cert(session, "localhost", 0);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, static_cast<unsigned>(timeout_ms));
    int rc;
    do {
        rc = gnutls_handshake(session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) {
        answer.handshake_error = gnutls_strerror(rc);
    } else {
        answer.server_name = server_common_name(session);
        std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
        for (const auto &line : headers)
            request += line + "\r\n";
        request += "\r\n";
        if (gnutls_record_send(session, request.data(), request.size()) ==
            static_cast<ssize_t>(request.size()))
            read_answer(session, &answer);
    }
    // The session refers to the credentials and the descriptor, so it goes first.
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    close(fd);
    return answer;
}

std::string basic_authorization(const std::string &user, const std::string &password)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string text = user + ":" + password;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        // Base64: three bytes make 24 bits, cut into four 6-bit indexes. "a:b" gives 0x613a62,
        // indexes 24, 19, 41, 34, so "YTpi"; "a:" lacks the third byte and gives "YTo=". The
        // unsigned char cast keeps bytes above 127 from spreading their sign.
        unsigned bits = static_cast<unsigned char>(text[i]) << 16;
        if (i + 1 < text.size())
            bits |= static_cast<unsigned char>(text[i + 1]) << 8;
        if (i + 2 < text.size())
            bits |= static_cast<unsigned char>(text[i + 2]);
        out += digits[(bits >> 18) & 63];
        out += digits[(bits >> 12) & 63];
        out += i + 1 < text.size() ? digits[(bits >> 6) & 63] : '=';
        out += i + 2 < text.size() ? digits[bits & 63] : '=';
    }
    return "Authorization: Basic " + out;
}

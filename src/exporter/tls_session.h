// The web configuration's TLS applied to each connection that
// libmicrohttpd accepts.  libmicrohttpd fixes its certificate, key and
// priorities when the daemon starts; the configuration may change while it
// runs.  So each loaded configuration becomes a generation of its own
// (GnuTLS credentials with the certificate, key and client CAs, the
// priorities, the client authentication policy), and each new session is
// given the current generation's credentials and priorities when the
// connection starts, before its handshake; the generation lives as long as
// a session uses it.  Client certificates are requested, required,
// verified and matched against client_allowed_sans in the handshake, as
// the format's Go servers do.
//
// Wiring: start the daemon with MHD_USE_TLS and the first generation's PEM
// (MHD_OPTION_HTTPS_MEM_CERT, _MEM_KEY) and priorities
// (MHD_OPTION_HTTPS_PRIORITIES); in MHD_OPTION_NOTIFY_CONNECTION, on
// MHD_CONNECTION_NOTIFY_STARTED, pass MHD_CONNECTION_INFO_GNUTLS_SESSION's
// session to tls_session_started and keep what it returns with the
// connection; on MHD_CONNECTION_NOTIFY_CLOSED, give that to
// tls_session_closed.
#ifndef STATPROBE_TLS_SESSION_H
#define STATPROBE_TLS_SESSION_H

#include <string>

#include "web_config.h"

struct tls_generation;

// Loads the TLS of a configuration that read_web_config accepted (with
// tls.enabled); null and *error when GnuTLS refuses it.
struct tls_generation *tls_generation_load(const web_tls_config &tls, std::string *error);

// Makes it the one new sessions get (null: none, as when TLS is off); the
// previous one is freed once no session uses it.
void tls_generation_make_current(struct tls_generation *generation);

// Gives a session that has just been made (a gnutls_session_t, before its
// handshake) the current generation; returns that generation, held until
// tls_session_closed, or null when there is none.
struct tls_generation *tls_session_started(void *session);
void tls_session_closed(struct tls_generation *generation);

// The generations alive, current or held by sessions (for tests).
int tls_generations_alive();

#endif

/*
 * Turns the YAML web configuration into a web_config that is either complete and checked or not
 * handed over. read_web_config loads the text, bounds its nesting, builds the libyaml document and
 * walks it with read_top, whose nested read_mapping calls pass each value to a typed reader. Keys
 * that depend on each other are judged only after the walk: the rate limit in read_top, the TLS
 * settings in check_tls, which loads the certificate and has GnuTLS expand the priority string.
 * The reader struct goes along to supply the path, the document and the one error text, and the
 * first fault ends the reading.
 */
#include "web_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gnutls/gnutls.h>
#include <unordered_set>
#include <yaml.h>

namespace {

// The largest file read: the configuration, a certificate chain, a key.
constexpr long MAX_FILE_BYTES = 4L << 20;

// Passed by reference through the readers. It owns nothing: the path, document and error string
// belong to read_web_config and must outlive the walk.
struct reader {
    const char *path;
    yaml_document_t *document;
    std::string *error;
};

bool fail(const reader &r, const yaml_node_t *node, const std::string &key, const std::string &what)
{
    char line[32] = "";
    if (node != nullptr)
        snprintf(line, sizeof line, ":%zu", node->start_mark.line + 1);
    *r.error = std::string(r.path) + line + ": " + key + ": " + what;
    return false;
}

// Puts the text between quotes as it stands; quotes inside it are not escaped, so the result is
// for messages only.
std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// The type test has to come before data.scalar is touched: data is a union, and for a mapping or a
// list the same bytes hold other fields.
bool is_scalar(const yaml_node_t *node)
{
    return node->type == YAML_SCALAR_NODE;
}

// Copies by length rather than up to a NUL, since a double-quoted YAML scalar may contain one. The
// node must be a scalar.
std::string scalar_text(const yaml_node_t *node)
{
    return std::string(reinterpret_cast<const char *>(node->data.scalar.value),
                       node->data.scalar.length);
}

// Tells true from "true": only the unquoted form may stand for a null, a bool or a number, while a
// quoted one is just text.
bool is_plain(const yaml_node_t *node)
{
    return is_scalar(node) && node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
}

// A YAML null: an empty plain value, ~ or null.
bool is_null(const yaml_node_t *node)
{
    if (!is_plain(node))
        return false;
    std::string text = scalar_text(node);
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Words for the "expected ..., not ..." messages. Whatever is neither a mapping nor a list is
// named a single value.
const char *kind_name(const yaml_node_t *node)
{
    switch (node->type) {
    case YAML_MAPPING_NODE:
        return "a mapping";
    case YAML_SEQUENCE_NODE:
        return "a list";
    default:
        return "a single value";
    }
}

// Any single value reads as its text, and a null as the empty text, as the
// format's parser reads a string.
bool read_string(const reader &r, const yaml_node_t *node, const std::string &key, std::string *out)
{
    // Quoting does not matter here: 123, "123" and true all come out as text. Only an unquoted
    // null turns into the empty string, so the key left blank and the key set to "" look the same
    // to callers that test for empty.
    if (!is_scalar(node))
        return fail(r, node, key, std::string("expected a string, not ") + kind_name(node));
    *out = is_null(node) ? std::string() : scalar_text(node);
    return true;
}

// YAML 1.1's words for true and false, unquoted.
bool read_bool(const reader &r, const yaml_node_t *node, const std::string &key, bool *out)
{
    // The match is exact, so mixed forms such as tRUE, and words in quotes, fall through to the
    // error at the end.
    static const char *const TRUE_WORDS[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                             "on",   "On",   "ON",   "y",   "Y"};
    static const char *const FALSE_WORDS[] = {"false", "False", "FALSE", "no", "No", "NO",
                                              "off",   "Off",   "OFF",   "n",  "N"};
    if (is_null(node)) {
        *out = false;
        return true;
    }
    if (is_plain(node)) {
        std::string text = scalar_text(node);
        for (const char *word : TRUE_WORDS)
            if (text == word) {
                *out = true;
                return true;
            }
        for (const char *word : FALSE_WORDS)
            if (text == word) {
                *out = false;
                return true;
            }
    }
    return fail(r, node, key, "expected true or false");
}

// Accepts an optional sign and one to ten decimal digits, within -2147483647 to 2147483647. A null
// reads as 0. Whether the number makes sense for its key is left to the caller.
bool read_int(const reader &r, const yaml_node_t *node, const std::string &key, int *out)
{
    if (is_null(node)) {
        *out = 0;
        return true;
    }
    // A quoted number is treated as empty text, which has no digits and so is refused below.
    std::string text = is_plain(node) ? scalar_text(node) : std::string();
    size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    long long value = 0;
    // Ten digits are enough for 2147483647 and keep the sum far below the range of long long, so
    // the loop cannot overflow. The bound is then checked once: 9999999999 passes here and is
    // refused after the loop. Leading zeros count towards the ten.
    bool digits = text.size() > start && text.size() - start <= 10;
    // The loop stops at the first character that is not a digit. What that character added to
    // value does not matter, because digits is then false and the value is dropped.
    for (size_t i = start; digits && i < text.size(); ++i) {
        digits = text[i] >= '0' && text[i] <= '9';
        value = value * 10 + (text[i] - '0');
    }
    if (!digits || value > 2147483647LL)
        return fail(r, node, key, "expected a whole number, not " + quoted(text));
    *out = static_cast<int>(text[0] == '-' ? -value : value);
    return true;
}

// A duration as Go writes one ("1s", "1m30s", "250ms", "1.5h", "0"), in
// nanoseconds; -1 when text is not one.  A bare number other than 0 is
// refused: the format's parser would read it as nanoseconds, which is
// never what was meant.
long long parse_duration_ns(const std::string &text)
{
    struct unit {
        const char *name;
        double ns;
    };
    // The micro sign has two code points in UTF-8, U+00B5 and the Greek letter U+03BC, and both
    // are taken. The order of the rows is free, as the search below prefers the longest match.
    static const unit UNITS[] = {{"ns", 1},   {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
                                 {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
    // Zero is the one number allowed without a unit; the loop below would refuse it for the
    // missing one.
    if (text == "0")
        return 0;
    size_t i = 0;
    double total = 0;
    if (text.empty())
        return -1;
    // Each round takes one number and its unit and adds them up. "1m30s" gives 1 * 60e9, then 30 *
    // 1e9, in all 90000000000. Units may come in any order and may repeat. A sign is not a digit,
    // so "-1s" fails in the first round.
    while (i < text.size()) {
        size_t number_start = i;
        while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.'))
            ++i;
        // Refuses a missing number and a lone point; "1." and ".5" are fine, since strtod reads
        // both.
        if (i == number_start || text.compare(number_start, i - number_start, ".") == 0)
            return -1;
        std::string number = text.substr(number_start, i - number_start);
        // Two different positions for the first and last point mean more than one, as in "1.2.3s".
        // strtod would stop at the second point and quietly read 1.2.
        if (number.find('.') != number.rfind('.'))
            return -1;
        const unit *found = nullptr;
        for (const unit &u : UNITS) {
            size_t length = strlen(u.name);
            // The longest unit that matches here: "ms" before "m".
            if (text.compare(i, length, u.name) == 0 &&
                (found == nullptr || length > strlen(found->name)))
                found = &u;
        }
        // Also the way out for a number at the end of the text with no unit after it, as the 30 in
        // "1m30".
        if (found == nullptr)
            return -1;
        i += strlen(found->name);
        total += strtod(number.c_str(), nullptr) * found->ns;
        // The largest long long is about 9.22e18, and converting a double beyond it is undefined.
        // Checking in each round keeps the total below that for the cast; a fraction of a
        // nanosecond is cut off there.
        if (total > 9.2e18)
            return -1;
    }
    return static_cast<long long>(total);
}

// The pairs of a mapping, each key checked against names (when given) and
// met at most once.  visit(key, value node) reads one.
template <typename Visit>
bool read_mapping(const reader &r, const yaml_node_t *node, const std::string &key,
                  const char *const *names, Visit visit)
{
    // A section left blank counts as an empty mapping: visit is not called and the defaults stay.
    if (is_null(node))
        return true;
    // The top level has an empty key, so messages call it "the file" there.
    if (node->type != YAML_MAPPING_NODE)
        return fail(r, node, key.empty() ? "the file" : key,
                    std::string("expected a mapping of keys, not ") + kind_name(node));
    // libyaml keeps both pairs when a key is repeated. Without this set the later value would
    // silently win, or a user would be listed twice.
    std::unordered_set<std::string> seen;
    for (const yaml_node_pair_t *pair = node->data.mapping.pairs.start;
         pair < node->data.mapping.pairs.top; ++pair) {
        // A pair holds node numbers, not pointers, and the document resolves them.
        const yaml_node_t *k = yaml_document_get_node(r.document, pair->key);
        const yaml_node_t *v = yaml_document_get_node(r.document, pair->value);
        if (!is_scalar(k))
            return fail(r, k, key.empty() ? "the file" : key,
                        std::string("a key must be a single value, not ") + kind_name(k));
        std::string name = scalar_text(k);
        // Builds the dotted name used in errors and handed to visit: key "rate_limit" and name
        // "burst" give "rate_limit.burst". At the top level no dot is put in front.
        std::string path = key;
        if (!path.empty())
            path += '.';
        path += name;
        // A null names list is for mappings whose keys are the operator's own, such as user names;
        // visit then judges them.
        if (names != nullptr) {
            bool known = false;
            for (const char *const *n = names; *n != nullptr; ++n)
                known = known || name == *n;
            if (!known)
                return fail(r, k, path, "unknown key");
        }
        if (!seen.insert(name).second)
            return fail(r, k, path, "given twice");
        // visit has reported its own fault through fail by the time it returns false, so nothing
        // is added here.
        if (!visit(name, path, v))
            return false;
    }
    return true;
}

// Replaces what out held; a null gives an empty list. Items carry the list's key in errors, but
// the line of the item itself. A null item becomes an empty string, which the suite and curve
// checks then refuse as unknown.
bool read_string_list(const reader &r, const yaml_node_t *node, const std::string &key,
                      std::vector<std::string> *out)
{
    out->clear();
    if (is_null(node))
        return true;
    if (node->type != YAML_SEQUENCE_NODE)
        return fail(r, node, key, std::string("expected a list, not ") + kind_name(node));
    for (const yaml_node_item_t *item = node->data.sequence.items.start;
         item < node->data.sequence.items.top; ++item) {
        std::string text;
        if (!read_string(r, yaml_document_get_node(r.document, *item), key, &text))
            return false;
        out->push_back(text);
    }
    return true;
}

// The suites of the format's list (the Go names), with their IANA numbers;
// the TLS 1.3 suites, which the format accepts and does not apply.
struct suite_name {
    const char *name;
    unsigned id;
    bool tls13;
};
// Searched by name in find_suite and by number in suite_label. A new row that is not TLS 1.3 also
// needs its number in suite_parts, whose defaults would otherwise give it the ChaCha20 cipher and,
// for most numbers, ECDHE-RSA.
const suite_name SUITES[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, false},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, false},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, false},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, false},
    {"TLS_AES_128_GCM_SHA256", 0x1301, true},
    {"TLS_AES_256_GCM_SHA384", 0x1302, true},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, true},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, false},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, false},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, false},
};

// Null for an unknown name. read_tls_keys refuses such names while reading, which is why
// build_priorities can use the result without a test.
const suite_name *find_suite(const std::string &name)
{
    for (const suite_name &s : SUITES)
        if (name == s.name)
            return &s;
    return nullptr;
}

// Each curve's GnuTLS group.
const char *curve_group(const std::string &name)
{
    // Null is returned for a name not in this table; read_tls_keys depends on that to refuse a
    // curve, and build_priorities on its having done so.
    static const char *const CURVES[][2] = {{"CurveP256", "GROUP-SECP256R1"},
                                            {"CurveP384", "GROUP-SECP384R1"},
                                            {"CurveP521", "GROUP-SECP521R1"},
                                            {"X25519", "GROUP-X25519"}};
    for (const auto &c : CURVES)
        if (name == c[0])
            return c[1];
    return nullptr;
}

// Leaves *out alone when the name is unknown. The match is exact, so "TLS1.2" or "tls12" is
// refused.
bool parse_tls_version(const std::string &text, tls_version *out)
{
    static const struct {
        const char *name;
        tls_version version;
    } VERSIONS[] = {{"TLS10", TLS_1_0}, {"TLS11", TLS_1_1}, {"TLS12", TLS_1_2}, {"TLS13", TLS_1_3}};
    for (const auto &v : VERSIONS)
        if (text == v.name) {
            *out = v.version;
            return true;
        }
    return false;
}

bool parse_client_auth(const std::string &text, client_auth_type *out)
{
    // The empty name is what an absent or null client_auth_type reads as, and it means that no
    // certificate is asked for.
    static const struct {
        const char *name;
        client_auth_type type;
    } TYPES[] = {{"", CLIENT_AUTH_NONE},
                 {"NoClientCert", CLIENT_AUTH_NONE},
                 {"RequestClientCert", CLIENT_AUTH_REQUEST},
                 {"RequireAnyClientCert", CLIENT_AUTH_REQUIRE_ANY},
                 {"RequireClientCert", CLIENT_AUTH_REQUIRE_ANY},  // the format's older name
                 {"VerifyClientCertIfGiven", CLIENT_AUTH_VERIFY_IF_GIVEN},
                 {"RequireAndVerifyClientCert", CLIENT_AUTH_REQUIRE_AND_VERIFY}};
    for (const auto &t : TYPES)
        if (text == t.name) {
            *out = t.type;
            return true;
        }
    return false;
}

// The keys of tls_server_config as given, before they are checked together.
struct tls_keys {
    // Kept apart from web_tls_config because check_tls has to see which of the paired keys were
    // given (cert or cert_file, and so on) before it resolves paths and reads files into the final
    // fields.
    std::string cert, key, client_ca, cert_file, key_file, client_auth_type, client_ca_file;
    bool client_allowed_sans_given = false;
};

// Reads each key on its own and stores it; conflicts between keys are left to check_tls, since the
// keys may come in any order in the file.
bool read_tls_keys(const reader &r, const yaml_node_t *node, web_tls_config *tls, tls_keys &keys)
{
    static const char *const NAMES[] = {"cert",
                                        "key",
                                        "client_ca",
                                        "cert_file",
                                        "key_file",
                                        "client_auth_type",
                                        "client_ca_file",
                                        "client_allowed_sans",
                                        "min_version",
                                        "max_version",
                                        "cipher_suites",
                                        "curve_preferences",
                                        "prefer_server_cipher_suites",
                                        nullptr};
    return read_mapping(
        r, node, "tls_server_config", NAMES,
        [&](const std::string &name, const std::string &path, const yaml_node_t *v) {
            // The keys that are plain text share one path; the rest get null here and are handled
            // one by one below.
            std::string *text = name == "cert"               ? &keys.cert
                                : name == "key"              ? &keys.key
                                : name == "client_ca"        ? &keys.client_ca
                                : name == "cert_file"        ? &keys.cert_file
                                : name == "key_file"         ? &keys.key_file
                                : name == "client_auth_type" ? &keys.client_auth_type
                                : name == "client_ca_file"   ? &keys.client_ca_file
                                                             : nullptr;
            if (text != nullptr)
                return read_string(r, v, path, text);
            if (name == "prefer_server_cipher_suites")
                return read_bool(r, v, path, &tls->prefer_server_cipher_suites);
            if (name == "min_version" || name == "max_version") {
                std::string version;
                if (is_null(v))
                    return true;  // the default, as in the format's parser
                if (!read_string(r, v, path, &version))
                    return false;
                if (!parse_tls_version(version, name == "min_version" ? &tls->min_version
                                                                      : &tls->max_version))
                    return fail(r, v, path,
                                "unknown TLS version " + quoted(version) +
                                    " (TLS10, TLS11, TLS12 or TLS13)");
                return true;
            }
            // The names still left are lists. A new key of another kind has to be handled above
            // this point, or it would be read as a list and end in curve_preferences.
            std::vector<std::string> list;
            if (!read_string_list(r, v, path, &list))
                return false;
            if (name == "client_allowed_sans") {
                // Remembers that the key was there even when its list is empty, because check_tls
                // ties its mere presence to the client_auth_type.
                keys.client_allowed_sans_given = true;
                tls->client_allowed_sans = list;
                return true;
            }
            // Names are checked while the node is at hand, so that the error carries the line. TLS
            // 1.3 suites pass here as known; build_priorities leaves them out later.
            for (const std::string &item : list) {
                if (name == "cipher_suites" && find_suite(item) == nullptr)
                    return fail(r, v, path, "unknown cipher suite " + quoted(item));
                if (name == "curve_preferences" && curve_group(item) == nullptr)
                    return fail(r, v, path,
                                "unknown curve " + quoted(item) +
                                    " (CurveP256, CurveP384, CurveP521 or X25519)");
            }
            (name == "cipher_suites" ? tls->cipher_suites : tls->curve_preferences) = list;
            return true;
        });
}

// The response headers the format lets an operator set, with the values it
// allows (none listed: any).
bool check_header(const std::string &name, const std::string &value, std::string *why)
{
    // Unused places in values are null. A first place that is null therefore means that the header
    // takes any value.
    static const struct {
        const char *name;
        const char *values[3];
    } HEADERS[] = {{"Strict-Transport-Security", {}},
                   {"X-Content-Type-Options", {"nosniff"}},
                   {"X-Frame-Options", {"deny", "sameorigin"}},
                   {"X-XSS-Protection", {}},
                   {"Content-Security-Policy", {}}};
    for (const auto &h : HEADERS) {
        // Header names are compared with their case, although HTTP ignores it: "x-frame-options"
        // is refused as a header that cannot be set.
        if (name != h.name)
            continue;
        // A line break in the value would end the header line in the response and start another.
        // The whole range below 0x20 is refused, tab included. The char is unsigned so that UTF-8
        // bytes from 0x80 up do not turn negative and count as control characters.
        for (unsigned char c : value)
            if (c < 0x20 || c == 0x7f) {
                *why = "the value holds a control character";
                return false;
            }
        if (h.values[0] == nullptr)
            return true;
        // Gathers the choices for the message while comparing. For X-Frame-Options it ends as
        // "deny" or "sameorigin", each in quotes.
        std::string allowed;
        for (const char *v : h.values)
            if (v != nullptr) {
                if (value == v)
                    return true;
                allowed += allowed.empty() ? quoted(v) : " or " + quoted(v);
            }
        *why = "the value must be " + allowed + ", not " + quoted(value);
        return false;
    }
    *why = "this header cannot be set (only Strict-Transport-Security, X-Content-Type-Options, "
           "X-Frame-Options, X-XSS-Protection and Content-Security-Policy)";
    return false;
}

// Reads a whole file into *out. On failure *why says what went wrong and *out may hold a part of
// the file, so callers must not use it then.
bool read_file(const std::string &path, std::string *out, std::string *why)
{
    // The e opens the file close-on-exec, so a program started meanwhile does not inherit a
    // descriptor on, say, the private key.
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    out->clear();
    char block[8192];
    size_t got;
    // Reading goes on while the size is at most the limit, so that one byte too many is still
    // noticed. A file of exactly 4194304 bytes fills 512 blocks and passes; with one byte more,
    // that byte is appended too and the size test below refuses it. Memory stays bounded to one
    // block over the limit even when the file has no end.
    while ((got = fread(block, 1, sizeof block, file)) > 0 &&
           out->size() <= static_cast<size_t>(MAX_FILE_BYTES))
        out->append(block, got);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    // errno is kept first, as fclose may change it.
    bool failed = ferror(file) != 0;
    int saved = errno;
    fclose(file);
    if (failed) {
        *why = "cannot read " + path + ": " + strerror(saved);
        return false;
    }
    if (out->size() > static_cast<size_t>(MAX_FILE_BYTES)) {
        *why = path + " is larger than 4 MiB";
        return false;
    }
    return true;
}

// A path relative to the configuration file's directory.
std::string beside(const char *config_path, const std::string &path)
{
    // An empty path stays empty, which check_tls takes to mean that no file was given.
    if (path.empty() || path[0] == '/')
        return path;
    const char *slash = strrchr(config_path, '/');
    if (slash == nullptr)
        return path;
    // The + 1 keeps the slash: "/etc/exporter/web.yml" and "cert.pem" give
    // "/etc/exporter/cert.pem".
    return std::string(config_path, static_cast<size_t>(slash - config_path) + 1) + path;
}

// The names as they appear in a GnuTLS priority string; build_priorities puts ":+" in front.
const char *gnutls_version_name(tls_version v)
{
    switch (v) {
    case TLS_1_0:
        return "VERS-TLS1.0";
    case TLS_1_1:
        return "VERS-TLS1.1";
    case TLS_1_2:
        return "VERS-TLS1.2";
    default:
        return "VERS-TLS1.3";
    }
}

// The kx, cipher and MAC names that enable one TLS 1.2 suite in GnuTLS.
void suite_parts(unsigned id, const char **kx, const char **cipher, const char **mac)
{
    *kx = (id & 0xFF00) == 0 ? "RSA"
          : id == 0xC009 || id == 0xC00A || id == 0xC02B || id == 0xC02C || id == 0xCCA9
              ? "ECDHE-ECDSA"
              : "ECDHE-RSA";
    // Grouped by cipher, since the key exchange has been settled above: 0xC013 is ECDHE-RSA with
    // AES-128-CBC and SHA1, and 0xC02F is ECDHE-RSA with AES-128-GCM and AEAD. For the GCM and
    // ChaCha20 ciphers the MAC is part of the cipher, which GnuTLS calls AEAD.
    switch (id) {
    case 0x002F:
    case 0xC009:
    case 0xC013:
        *cipher = "AES-128-CBC";
        break;
    case 0x0035:
    case 0xC00A:
    case 0xC014:
        *cipher = "AES-256-CBC";
        break;
    case 0x009C:
    case 0xC02B:
    case 0xC02F:
        *cipher = "AES-128-GCM";
        break;
    case 0x009D:
    case 0xC02C:
    case 0xC030:
        *cipher = "AES-256-GCM";
        break;
    default:
        *cipher = "CHACHA20-POLY1305";
    }
    *mac = strstr(*cipher, "CBC") != nullptr ? "SHA1" : "AEAD";
}

// Appends ":+item" unless the list has it already. An entry counts as present only when a colon or
// the end of the list follows it, so a longer name that merely begins with item is not mistaken
// for it.
void add_once(std::string *list, const char *item)
{
    std::string entry = std::string(":+") + item;
    if (list->find(entry + ":") == std::string::npos &&
        (list->size() < entry.size() ||
         list->compare(list->size() - entry.size(), entry.size(), entry) != 0))
        *list += entry;
}

// The TLS 1.2 suites the GnuTLS priority enables, by IANA number; and
// whether it enables any TLS 1.3 suite.
bool enabled_suites(const std::string &priorities, std::vector<unsigned> *tls12, bool *any_tls13,
                    std::string *why)
{
    // Set up only when gnutls_priority_init succeeds, so the early return has nothing to free; the
    // exit below must release it.
    gnutls_priority_t cache;
    const char *where = nullptr;
    int rc = gnutls_priority_init(&cache, priorities.c_str(), &where);
    if (rc < 0) {
        *why = std::string("GnuTLS refuses the priorities ") + quoted(priorities) + ": " +
               gnutls_strerror(rc);
        return false;
    }
    tls12->clear();
    *any_tls13 = false;
    // Index runs over positions in the priority's own list, and GnuTLS signals the end with its
    // own code. Another error concerns just that position, so the loop skips it and goes on.
    for (unsigned index = 0;; ++index) {
        unsigned suite;
        rc = gnutls_priority_get_cipher_suite_index(cache, index, &suite);
        if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        if (rc < 0)
            continue;
        // The two bytes of the IANA number, high byte first: 0xC0 and 0x2F are joined to 0xC02F,
        // the form used in SUITES.
        unsigned char id[2];
        gnutls_protocol_t min_version;
        if (gnutls_cipher_suite_info(suite, id, nullptr, nullptr, nullptr, &min_version) == nullptr)
            continue;
        // TLS 1.3 suites exist only from that version on, so the minimum version tells the two
        // kinds apart.
        if (min_version == GNUTLS_TLS1_3)
            *any_tls13 = true;
        else
            tls12->push_back(static_cast<unsigned>(id[0] << 8 | id[1]));
    }
    gnutls_priority_deinit(cache);
    return true;
}

// Null when the number is not in the table, which can happen for a suite that GnuTLS enables by
// itself; the caller then prints the number.
const char *suite_label(unsigned id)
{
    for (const suite_name &s : SUITES)
        if (s.id == id)
            return s.name;
    return nullptr;
}

// The priority string for the versions, suites, groups and precedence; the
// suites checked against what GnuTLS then enables, since GnuTLS chooses
// suites by their parts (key exchange, cipher, MAC) and a list it cannot
// say exactly is refused rather than served wider than asked.
bool build_priorities(web_tls_config *tls, std::string *key, std::string *why)
{
    // Starts from GnuTLS's normal set with all versions taken out, then puts back the range asked
    // for. TLS12 to TLS13 gives "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2". The loop counts on
    // tls_version values being consecutive and rising, and check_tls has already refused a minimum
    // above the maximum.
    std::string p = "NORMAL:-VERS-ALL";
    for (int v = tls->max_version; v >= tls->min_version; --v)
        p += std::string(":+") + gnutls_version_name(static_cast<tls_version>(v));
    std::vector<unsigned> wanted;
    for (const std::string &name : tls->cipher_suites)
        if (!find_suite(name)->tls13)
            wanted.push_back(find_suite(name)->id);
    // The list applies to TLS 1.2 and older, as in the format.
    bool suites_apply = !tls->cipher_suites.empty() && tls->min_version < TLS_1_3;
    // Going on with no suite would remove every key exchange, cipher and MAC and add none back.
    if (suites_apply && wanted.empty()) {
        *key = "tls_server_config.cipher_suites";
        *why = "names only TLS 1.3 suites, which cannot be chosen: leave it out, or name "
               "suites of TLS 1.2";
        return false;
    }
    if (suites_apply) {
        // Each list begins by clearing its kind, then gets the parts of the wanted suites once
        // each. Suites that share parts, as 0xC02F and 0xC030 share ECDHE-RSA and AEAD, thus add
        // them a single time.
        std::string kx = ":-KX-ALL", ciphers = ":-CIPHER-ALL", macs = ":-MAC-ALL";
        for (unsigned id : wanted) {
            const char *k, *c, *m;
            suite_parts(id, &k, &c, &m);
            add_once(&kx, k);
            add_once(&ciphers, c);
            add_once(&macs, m);
        }
        p += kx + ciphers + macs;
    }
    // Groups are replaced as a whole and added in the order of the configuration. Without the key,
    // those of NORMAL stay.
    if (!tls->curve_preferences.empty()) {
        p += ":-GROUP-ALL";
        for (const std::string &curve : tls->curve_preferences)
            add_once(&p, curve_group(curve));
    }
    if (tls->prefer_server_cipher_suites)
        p += ":%SERVER_PRECEDENCE";
    // The key is set before each step that may fail, so that the caller can name the setting at
    // fault.
    std::vector<unsigned> enabled;
    bool any_tls13;
    *key = "tls_server_config";
    if (!enabled_suites(p, &enabled, &any_tls13, why))
        return false;
    if (suites_apply) {
        *key = "tls_server_config.cipher_suites";
        // Parts combine freely. Wanting 0xC02F (ECDHE-RSA, AES-128-GCM) and 0xC02C (ECDHE-ECDSA,
        // AES-256-GCM) also turns on 0xC02B and 0xC030. The first one not listed is named in the
        // error.
        for (unsigned id : enabled) {
            bool listed = false;
            for (unsigned w : wanted)
                listed = listed || w == id;
            if (!listed) {
                const char *label = suite_label(id);
                char number[16];
                snprintf(number, sizeof number, "0x%04X", id);
                *why = std::string("GnuTLS enables suites by key exchange, cipher and MAC, and "
                                   "this list would also enable ") +
                       (label != nullptr ? label : number) +
                       ": add it, or drop the suite that brings its parts";
                return false;
            }
        }
        // The other direction: a listed suite that GnuTLS does not enable would be missing without
        // notice. The label cannot be null here, as the wanted numbers come from SUITES.
        for (unsigned w : wanted) {
            bool found = false;
            for (unsigned id : enabled)
                found = found || w == id;
            if (!found) {
                *why = std::string(suite_label(w)) + " is not available in this GnuTLS";
                return false;
            }
        }
        // A list of CBC suites alone takes away the AEAD ciphers that TLS 1.3 needs, so a maximum
        // of TLS13 could not be met.
        if (tls->max_version == TLS_1_3 && !any_tls13) {
            *why = "GnuTLS takes TLS 1.3's ciphers from the same list, which names no AES-GCM "
                   "or ChaCha20 suite: add one, or set max_version: TLS12";
            return false;
        }
    }
    // Stored only once every check has passed.
    tls->priorities = p;
    return true;
}

// The certificate and key, read and checked to load together; the client
// CAs; how clients are asked; the versions and suites.
bool check_tls(const reader &r, const yaml_node_t *node, const tls_keys &keys, web_tls_config *tls)
{
    const std::string k = "tls_server_config";
    std::string why;
    // TLS is on as soon as one key about certificates or clients is given, even when others it
    // needs are missing; those are reported below. A section with just versions, suites or curves
    // leaves TLS off, and the checks after the early return do not look at them.
    tls->enabled = !keys.cert.empty() || !keys.key.empty() || !keys.client_ca.empty() ||
                   !keys.cert_file.empty() || !keys.key_file.empty() ||
                   !keys.client_ca_file.empty() || !keys.client_auth_type.empty();
    if (!parse_client_auth(keys.client_auth_type, &tls->client_auth))
        return fail(r, node, k + ".client_auth_type",
                    "unknown type " + quoted(keys.client_auth_type) +
                        " (NoClientCert, RequestClientCert, RequireAnyClientCert, "
                        "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
    if (!tls->enabled)
        return true;
    // The pairs are checked before any file is read, so the inline text and the file's contents
    // can share the _pem fields without one overwriting the other.
    if (!keys.cert_file.empty() && !keys.cert.empty())
        return fail(r, node, k, "give cert_file or cert, not both");
    if (!keys.key_file.empty() && !keys.key.empty())
        return fail(r, node, k, "give key_file or key, not both");
    if (!keys.client_ca_file.empty() && !keys.client_ca.empty())
        return fail(r, node, k, "give client_ca_file or client_ca, not both");
    if (keys.cert_file.empty() && keys.cert.empty())
        return fail(r, node, k + ".cert_file", "missing: TLS needs a certificate");
    if (keys.key_file.empty() && keys.key.empty())
        return fail(r, node, k + ".key_file", "missing: TLS needs the certificate's key");
    // The resolved paths are kept, and the contents go beside them into the _pem fields, so the
    // text checked below is the text that web_config carries.
    tls->cert_file = beside(r.path, keys.cert_file);
    tls->key_file = beside(r.path, keys.key_file);
    tls->client_ca_file = beside(r.path, keys.client_ca_file);
    tls->cert_pem = keys.cert;
    tls->key_pem = keys.key;
    tls->client_ca_pem = keys.client_ca;
    if (!tls->cert_file.empty() && !read_file(tls->cert_file, &tls->cert_pem, &why))
        return fail(r, node, k + ".cert_file", why);
    if (!tls->key_file.empty() && !read_file(tls->key_file, &tls->key_pem, &why))
        return fail(r, node, k + ".key_file", why);
    if (!tls->client_ca_file.empty() && !read_file(tls->client_ca_file, &tls->client_ca_pem, &why))
        return fail(r, node, k + ".client_ca_file", why);

    // Scratch credentials, used to try the loading and then freed; the result of the check is all
    // that is kept. They are released before either result is looked at, so the failing returns
    // need no clean-up.
    gnutls_certificate_credentials_t credentials;
    if (gnutls_certificate_allocate_credentials(&credentials) < 0)
        return fail(r, node, k, "out of memory");
    // The datum points into the string rather than copying it, so cert_pem must not change until
    // the call below has returned. The same holds for the key and the CAs.
    gnutls_datum_t cert = {reinterpret_cast<unsigned char *>(tls->cert_pem.data()),
                           static_cast<unsigned>(tls->cert_pem.size())};
    gnutls_datum_t key = {reinterpret_cast<unsigned char *>(tls->key_pem.data()),
                          static_cast<unsigned>(tls->key_pem.size())};
    int rc = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key, GNUTLS_X509_FMT_PEM,
                                                  nullptr, 0);
    // Starts at 1 so that having no client CAs passes the test below. Otherwise GnuTLS returns how
    // many certificates it took, and both 0 and a negative error are refused.
    int cas = 1;
    if (rc >= 0 && !tls->client_ca_pem.empty()) {
        gnutls_datum_t ca = {reinterpret_cast<unsigned char *>(tls->client_ca_pem.data()),
                             static_cast<unsigned>(tls->client_ca_pem.size())};
        cas = gnutls_certificate_set_x509_trust_mem(credentials, &ca, GNUTLS_X509_FMT_PEM);
    }
    gnutls_certificate_free_credentials(credentials);
    if (rc < 0)
        return fail(r, node, k,
                    std::string("the certificate and key do not load as a pair: ") +
                        gnutls_strerror(rc));
    if (cas <= 0)
        return fail(r, node, k + (keys.client_ca_file.empty() ? ".client_ca" : ".client_ca_file"),
                    "holds no certificate that loads");

    // CAs that are never consulted point to a mistake: whoever lists them expects clients to be
    // verified, and NoClientCert would let everyone in.
    if (!tls->client_ca_pem.empty() && tls->client_auth == CLIENT_AUTH_NONE)
        return fail(r, node, k + ".client_auth_type",
                    "client CAs are given, but clients are not asked for a certificate "
                    "(NoClientCert)");
    // With the request-only and verify-if-given types a client may connect without a certificate,
    // and there would be no names to compare with the list.
    if (keys.client_allowed_sans_given && tls->client_auth != CLIENT_AUTH_REQUIRE_ANY &&
        tls->client_auth != CLIENT_AUTH_REQUIRE_AND_VERIFY)
        return fail(r, node, k + ".client_allowed_sans",
                    "needs client_auth_type RequireAnyClientCert or RequireAndVerifyClientCert, "
                    "so that every client has a certificate to match");
    // Must come before build_priorities, whose version loop would otherwise add no version at all.
    if (tls->min_version > tls->max_version)
        return fail(r, node, k + ".min_version",
                    "is above max_version: no connection could be made");
    std::string key_name;
    if (!build_priorities(tls, &key_name, &why))
        return fail(r, node, key_name, why);
    return true;
}

// Walks the whole file, filling config as it goes, then makes the checks that need several keys.
// config may be half filled when this returns false; read_web_config discards it then.
bool read_top(const reader &r, const yaml_node_t *root, web_config *config)
{
    static const char *const NAMES[] = {"tls_server_config", "http_server_config",
                                        "basic_auth_users", "rate_limit", nullptr};
    static const char *const HTTP_NAMES[] = {"http2", "headers", nullptr};
    static const char *const RATE_NAMES[] = {"interval", "burst", nullptr};
    tls_keys keys;
    // Remembered from the walk so that the later checks can point to the line of their section.
    // They start at the root, in case a section is absent.
    const yaml_node_t *tls_node = root;
    const yaml_node_t *rate_node = root;
    bool ok = read_mapping(
        r, root, "", NAMES,
        [&](const std::string &name, const std::string &path, const yaml_node_t *v) {
            if (name == "tls_server_config") {
                tls_node = v;
                return read_tls_keys(r, v, &config->tls, keys);
            }
            if (name == "http_server_config")
                return read_mapping(
                    r, v, path, HTTP_NAMES,
                    [&](const std::string &n, const std::string &p, const yaml_node_t *value) {
                        // Past http2 only headers is left, because read_mapping has refused any
                        // other name.
                        if (n == "http2")
                            return read_bool(r, value, p, &config->http2);
                        return read_mapping(r, value, p, nullptr,
                                            [&](const std::string &header, const std::string &hp,
                                                const yaml_node_t *hv) {
                                                std::string text, why;
                                                if (!read_string(r, hv, hp, &text))
                                                    return false;
                                                if (!check_header(header, text, &why))
                                                    return fail(r, hv, hp, why);
                                                // A blank value, where check_header lets it through,
                                                // means that the header is not sent, as opposed to
                                                // sent empty.
                                                if (!text.empty())
                                                    config->headers.emplace_back(header, text);
                                                return true;
                                            });
                    });
            if (name == "basic_auth_users")
                return read_mapping(
                    r, v, path, nullptr,
                    [&](const std::string &user, const std::string &p, const yaml_node_t *value) {
                        std::string hash;
                        if (!read_string(r, value, p, &hash))
                            return false;
                        // Catches a password written in plain, or a hash of another kind, when the
                        // file is read, rather than leaving a user who could never log in. The
                        // message does not repeat the value, as it may be a password.
                        if (!is_bcrypt_hash(hash))
                            return fail(r, value, p,
                                        "not a bcrypt hash ($2y$, $2b$ or $2a$, cost 04 to 31, "
                                        "60 characters)");
                        config->users.emplace_back(user, hash);
                        return true;
                    });
            // rate_limit is the one name left here. A new entry in NAMES needs its own branch
            // above, or it would be read as a rate limit.
            rate_node = v;
            return read_mapping(
                r, v, path, RATE_NAMES,
                [&](const std::string &n, const std::string &p, const yaml_node_t *value) {
                    if (n == "burst")
                        return read_int(r, value, p, &config->rate_limit_burst);
                    std::string text;
                    if (!read_string(r, value, p, &text))
                        return false;
                    // A blank interval is 0; without the test its empty text would be refused as
                    // no duration. parse_duration_ns gives -1 for a fault, caught on the next
                    // line.
                    config->rate_limit_interval_ns = is_null(value) ? 0 : parse_duration_ns(text);
                    if (config->rate_limit_interval_ns < 0)
                        return fail(r, value, p,
                                    "expected a duration with its unit, as 1s, 250ms or 1m, not " +
                                        quoted(text));
                    return true;
                });
        });
    if (!ok)
        return false;
    // Checked after the walk, as burst may stand before or after interval. With an interval of 0
    // the burst is not looked at.
    if (config->rate_limit_interval_ns > 0 && config->rate_limit_burst < 1)
        return fail(r, rate_node, "rate_limit.burst",
                    "must be at least 1 when an interval is set: no request would pass");
    // Called even without a TLS section: keys is then empty, so TLS is marked off and the check
    // succeeds.
    return check_tls(r, tls_node, keys, &config->tls);
}

}  // namespace

// Checks the form alone, not whether any password fits. The layout is "$2y$" (4 characters), two
// digits of cost, "$", then 53 characters of salt and digest: 4 + 2 + 1 + 53 = 60.
bool is_bcrypt_hash(const std::string &text)
{
    static const char ALPHABET[] =
        "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The length comes first, which makes the fixed positions read after it valid.
    if (text.size() != 60 || text.compare(0, 2, "$2") != 0 ||
        (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') || text[3] != '$' || text[6] != '$')
        return false;
    // Both cost characters are digits, so "$2y$4$" with a one-digit cost fails. The tens digit
    // stops at 3; the exact range of 4 to 31 follows, so "39" passes here and is refused there.
    if (text[4] < '0' || text[4] > '3' || text[5] < '0' || text[5] > '9')
        return false;
    int cost = (text[4] - '0') * 10 + (text[5] - '0');
    if (cost < 4 || cost > 31)
        return false;
    // strchr also finds the terminating NUL of the alphabet, so a NUL inside the text would count
    // as a match without the second test.
    for (size_t i = 7; i < text.size(); ++i)
        if (strchr(ALPHABET, text[i]) == nullptr || text[i] == '\0')
            return false;
    return true;
}

namespace {

// Whether the text nests no deeper than the format does (a few levels):
// checked on the parser's events, which stop at the first level too deep,
// before the document is built, as libyaml takes time that grows with the
// square of the depth.
bool shallow_enough(const std::string &text, const char *path, std::string *error)
{
    // The 17th collection open at the same time is refused. Mappings and lists both count, single
    // values do not, and closing one gives its level back, so long but flat files pass.
    constexpr int MAX_DEPTH = 16;
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) {
        *error = std::string(path) + ": out of memory";
        return false;
    }
    // The parser reads from text's own buffer, which must stay as it is until the parser is
    // deleted.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
    int depth = 0;
    bool ok = true;
    for (;;) {
        yaml_event_t event;
        if (yaml_parser_parse(&parser, &event) == 0)
            break;  // the load that follows reports it
        // Type and line are copied out because the event is deleted at once, so that no way out of
        // the loop leaks it.
        yaml_event_type_t type = event.type;
        size_t line = event.start_mark.line + 1;
        yaml_event_delete(&event);
        if (type == YAML_STREAM_END_EVENT)
            break;
        if (type == YAML_MAPPING_START_EVENT || type == YAML_SEQUENCE_START_EVENT)
            ++depth;
        else if (type == YAML_MAPPING_END_EVENT || type == YAML_SEQUENCE_END_EVENT)
            --depth;
        if (depth > MAX_DEPTH) {
            *error = std::string(path) + ":" + std::to_string(line) +
                     ": the file: nested deeper than the format goes";
            ok = false;
            break;
        }
    }
    // Reached by every break, so the parser is released whether the text was too deep, broken or
    // fine.
    yaml_parser_delete(&parser);
    return ok;
}

}  // namespace

// *out is written only on success, so a caller that reads the file again can keep its old settings
// when the new ones fail. On false, *error holds one message.
bool read_web_config(const char *path, web_config *out, std::string *error)
{
    std::string text, why;
    if (!read_file(path, &text, &why)) {
        *error = why;
        return false;
    }
    // Must run before yaml_parser_load, which would otherwise build the deep document first. It
    // uses a parser of its own, since its events are used up by the check.
    if (!shallow_enough(text, path, error))
        return false;
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) {
        *error = std::string(path) + ": out of memory";
        return false;
    }
    // text has to outlive the parser, which does not copy it; it stays in scope to the end of the
    // function.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
    yaml_document_t document;
    if (yaml_parser_load(&parser, &document) == 0) {
        char line[32];
        snprintf(line, sizeof line, ":%zu", parser.problem_mark.line + 1);
        *error = std::string(path) + line +
                 ": not YAML: " + (parser.problem != nullptr ? parser.problem : "unreadable");
        // The context is libyaml's note on what it was reading when the problem arose, and it may
        // be absent.
        if (parser.context != nullptr)
            *error += std::string(" ") + parser.context;
        yaml_parser_delete(&parser);
        return false;
    }
    // Begins with the defaults of web_config, so whatever the file leaves out keeps them. An empty
    // file has no root node and gives just these defaults.
    web_config config;
    reader r = {path, &document, error};
    const yaml_node_t *root = yaml_document_get_root_node(&document);
    // Only the first document counts, as in the format's parser.
    bool ok = root == nullptr || read_top(r, root, &config);
    // Node pointers die with the document. The readers have copied their text into strings by now,
    // so config does not refer to it.
    yaml_document_delete(&document);
    yaml_parser_delete(&parser);
    if (ok)
        *out = std::move(config);
    return ok;
}

// session_desk: throw-away certificate authorities and host certificates for
// TLS sessions with one host, handed out as PEM texts. Built on the
// certificate builder of `cryptography` (imported when first needed); random
// numbers come from Python's `random`, so seeding it makes a package's
// serials and names repeatable.
#include "nvx/nvx.hpp"

namespace nvx::session_desk {

// The fixed locality of every certificate made here.
constexpr const char* locality = "Seattle";

// The attribute is fetched by name on each call, so the library is touched when a certificate is
// made and not when this module loads.
static nb::object x509(const char* name) { return import_attr("cryptography.x509", name); }
static nb::object oid(const char* name) { return import_attr("cryptography.x509.oid", "NameOID").attr(name); }
static nb::object sha512() { return import_attr("cryptography.hazmat.primitives.hashes", "SHA512")(); }
// Both ends are inclusive, as in Python: `randint(0, 10000000)` can return 0 as well as 10000000.
// `high` is a Python object so that it can exceed a signed 64-bit integer.
static nb::object randint(long long low, nb::handle high) { return import_attr("random", "randint")(low, high); }

static nb::object new_rsa_key() {
    return import_attr("cryptography.hazmat.primitives.asymmetric.rsa",
                       "generate_private_key")("public_exponent"_a = 65537, "key_size"_a = 2048);
}

// The result carries the UTC timezone. The certificate builder converts aware times to UTC but
// takes naive ones as already UTC, so a naive local time here would shift the validity window. A
// negative `seconds` gives a moment in the past.
static nb::object utc_now_plus(nb::handle seconds) {
    nb::object dt = import_module("datetime");
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")) +
           dt.attr("timedelta")("seconds"_a = seconds);
}

// The builder takes texts; a common name given as UTF-8 bytes is read back as text.
static nb::object as_text(nb::handle value) {
    if (PyBytes_Check(value.ptr())) return value.attr("decode")("utf-8");
    return nb::borrow(value);
}

// The order of the parts is the order in the encoded name. Equal arguments give equal names, which
// generate_ca_root relies on to make issuer and subject the same.
static nb::object subject_name(nb::handle common_name, nb::handle org) {
    nb::object attr = x509("NameAttribute");
    nb::list parts;
    parts.append(attr(oid("COUNTRY_NAME"), "US"));
    parts.append(attr(oid("STATE_OR_PROVINCE_NAME"), "WA"));
    parts.append(attr(oid("LOCALITY_NAME"), locality));
    parts.append(attr(oid("ORGANIZATION_NAME"), as_text(org)));
    parts.append(attr(oid("COMMON_NAME"), as_text(common_name)));
    return x509("Name")(parts);
}

// Both values are offsets in seconds from the moment a certificate is made, not absolute times.
// They are plain attributes, so changing them affects the certificates made afterwards.
// CERT_NOT_AFTER is read through `self`, so a subclass can override it.
static void init(nb::handle self) {
    self.attr("cert_not_before") = nb::int_(0);
    self.attr("cert_not_after") = self.attr("CERT_NOT_AFTER");
}

// A builder with serial number, subject and validity set (version 3 is the
// builder's only form); issuer, key, extensions and signature are the caller's.
static nb::object make_cert(nb::handle self, nb::handle cert_name, nb::handle cert_org) {
    // Serial 0 is refused by RFC 5280 and the certificate library: 1 to 2^64 - 1.
    nb::object builder = x509("CertificateBuilder")();
    // The builder never changes in place: each setter returns a new one, so a call whose result is
    // not assigned back is lost. The upper bound, 2^64 - 1, does not fit `long long` and is passed
    // as a Python integer.
    builder = builder.attr("serial_number")(randint(1, nb::int_(18446744073709551615ULL)));
    builder = builder.attr("subject_name")(subject_name(cert_name, cert_org));
    // Each bound reads the clock for itself. With the defaults, offset 0 gives now and 31536000
    // gives 365 days of 86400 seconds later.
    builder = builder.attr("not_valid_before")(utc_now_plus(self.attr("cert_not_before")));
    builder = builder.attr("not_valid_after")(utc_now_plus(self.attr("cert_not_after")));
    return builder;
}

static nb::tuple generate_ca_root(nb::handle self, nb::handle ca_name, nb::handle cert_org) {
    nb::object key = new_rsa_key();
    // Called through the Python attribute, so an override of `_make_cert` in a subclass takes
    // effect here and in generate_host_cert.
    nb::object builder = self.attr("_make_cert")(ca_name, cert_org);
    // The same arguments as for the subject, because a root names itself as its issuer.
    builder = builder.attr("issuer_name")(subject_name(ca_name, cert_org));
    builder = builder.attr("public_key")(key.attr("public_key")());
    // A path length of 0 lets this authority sign host certificates but no further authority below
    // it. An intermediate level would need a higher value.
    builder = builder.attr("add_extension")(x509("BasicConstraints")("ca"_a = true, "path_length"_a = 0),
                                            "critical"_a = true);
    // The key may sign certificates and revocation lists and nothing else. `encipher_only` and
    // `decipher_only` must stay false while `key_agreement` is false, or the library raises
    // ValueError.
    builder = builder.attr("add_extension")(
        x509("KeyUsage")("digital_signature"_a = false, "content_commitment"_a = false, "key_encipherment"_a = false,
                         "data_encipherment"_a = false, "key_agreement"_a = false, "key_cert_sign"_a = true,
                         "crl_sign"_a = true, "encipher_only"_a = false, "decipher_only"_a = false),
        "critical"_a = true);
    // The identifier is derived from the public key, so verifiers can tell apart authorities that
    // share a name. It is not critical, as a verifier may ignore it.
    builder = builder.attr("add_extension")(
        x509("SubjectKeyIdentifier").attr("from_public_key")(key.attr("public_key")()), "critical"_a = false);
    // Signing with the key whose public half is in the certificate makes it self-signed. The
    // caller needs the returned key to sign host certificates.
    return nb::make_tuple(builder.attr("sign")(key, sha512()), key);
}

static nb::tuple generate_host_cert(nb::handle self, nb::handle host, nb::handle cert_org, nb::handle root_cert,
                                    nb::handle root_key) {
    // The bytes are turned back into text by as_text, so the common name equals `host`. A host
    // without an `encode` method, such as None, fails here before any key is generated.
    nb::object encoded = host.attr("encode")("utf-8");
    nb::object key = new_rsa_key();
    nb::list request_name;
    request_name.append(x509("NameAttribute")(oid("COMMON_NAME"), as_text(encoded)));
    // The request is used only to carry the public key to the certificate below. Its one-part name
    // is not copied: the final subject is the five-part one from `_make_cert`.
    nb::object request = x509("CertificateSigningRequestBuilder")()
                             .attr("subject_name")(x509("Name")(request_name))
                             .attr("sign")(key, sha512());
    nb::object builder = self.attr("_make_cert")(encoded, cert_org);
    // Copied from the root itself, since a verifier finds the issuer by matching this name with
    // the root's subject.
    builder = builder.attr("issuer_name")(root_cert.attr("subject"));
    builder = builder.attr("public_key")(request.attr("public_key")());
    nb::list names;
    // DNSName takes text, hence `host` and not `encoded`. TLS clients check the host name against
    // this entry, so it must be the name they connect to.
    names.append(x509("DNSName")(host));
    builder = builder.attr("add_extension")(x509("SubjectAlternativeName")(names), "critical"_a = false);
    // Signed with the authority's key, but the key returned is the host's own, the one a server
    // needs to present this certificate.
    return nb::make_tuple(builder.attr("sign")(root_key, sha512()), key);
}

static nb::object pem_of_key(nb::handle key) {
    nb::object ser = import_module("cryptography.hazmat.primitives.serialization");
    // The key is written without a passphrase, so whoever loads the PEM text needs no password.
    return key.attr("private_bytes")(ser.attr("Encoding").attr("PEM"), ser.attr("PrivateFormat").attr("PKCS8"),
                                     ser.attr("NoEncryption")());
}

static nb::object pem_of_cert(nb::handle cert) {
    return cert.attr("public_bytes")(
        import_attr("cryptography.hazmat.primitives.serialization", "Encoding").attr("PEM"));
}

static nb::str decoded(nb::handle pem) { return nb::str(pem.attr("decode")("utf-8")); }

// Declared as texts (and the package as five texts) for callers that read the signatures.
using Package = nb::typed<nb::tuple, nb::str, nb::str, nb::str, nb::str, nb::str>;

// The two PEM blocks can be joined directly because each ends with a newline.
static nb::str srv_pem(nb::handle cert, nb::handle key) { return decoded(pem_of_key(key) + pem_of_cert(cert)); }

static nb::str app_pem(nb::handle cert, nb::handle key, nb::handle root_cert) {
    // The order matters to TLS loaders that read a chain from one text: the host certificate must
    // come before the root that signed it.
    return decoded(pem_of_key(key) + pem_of_cert(cert) + pem_of_cert(root_cert));
}

static nb::object suffixed(const char* literal, nb::handle number) { return (Text() << literal << number).done(); }

// The numbers are drawn in between the certificates, and each certificate also draws its serial:
// n1, node CA serial, n2, host serial, n3, app CA serial, n4, app serial. Reordering these steps
// changes what a given seed produces.
static Package final_package(nb::handle self, nb::handle host_name) {
    const nb::object top = nb::int_(10000000);
    nb::object n1 = randint(0, top);
    // One number serves both name and organisation. If n1 is 42, they end in "CA 42" and "CA Org
    // 42".
    auto [node_ca, node_ca_key] = unpack<2>(self.attr("generate_ca_root")(
        suffixed("Norvane AI Node Session CA ", n1), suffixed("Norvane AI Node Session CA Org ", n1)));
    nb::object n2 = randint(0, top);
    auto [host_cert, host_key] = unpack<2>(
        self.attr("generate_host_cert")(host_name, suffixed("Norvane AI Host Session CA ", n2), node_ca, node_ca_key));
    nb::object n3 = randint(0, top);
    auto [app_ca, app_ca_key] = unpack<2>(
        self.attr("generate_ca_root")(suffixed("Norvane AI App CA ", n3), suffixed("Norvane AI App CA Org ", n3)));
    nb::object n4 = randint(0, top);
    auto [app_cert, app_key] = unpack<2>(
        self.attr("generate_host_cert")(host_name, suffixed("Norvane AI App Session Cert ", n4), app_ca, app_ca_key));
    // `app_ca_key` is not part of the package, so its receiver cannot sign more certificates under
    // the app CA. The node CA's key does go out, inside the fourth text.
    return Package(nb::make_tuple(decoded(pem_of_cert(host_cert)), decoded(pem_of_key(host_key)),
                                  decoded(pem_of_cert(app_ca)), self.attr("get_srv_pem")(node_ca, node_ca_key),
                                  self.attr("get_app_pem")(app_cert, app_key, app_ca)));
}

static void define(nb::module_& m) {
    ClassBuilder c(m, "SSLSessionManager", nb::tuple(), nb::handle(),
                   "Makes throw-away certificate authorities and host certificates (RSA 2048, SHA-512) for TLS\n"
                   "sessions with one host, valid from now for `cert_not_after` seconds (a year by default).");
    c.attr("CERT_NOT_AFTER", nb::int_(31536000))
        .method("__init__", &init)
        .method("generate_ca_root", &generate_ca_root, "ca_name"_a.none(), "cert_org"_a.none(),
                "Make a self-signed certificate authority named `ca_name` of the organisation `cert_org`.\n\n"
                "Returns (certificate, private key), cryptography objects.")
        .method("_make_cert", &make_cert, "cert_name"_a.none(), "cert_org"_a.none())
        .staticmethod("get_srv_pem", &srv_pem, "cert"_a.none(), "key"_a.none(),
                      "Return the PEM text of the private key followed by the certificate.")
        .staticmethod("get_app_pem", &app_pem, "cert"_a.none(), "key"_a.none(), "root_cert"_a.none(),
                      "Return the PEM text of the private key, the certificate and the root certificate.")
        .method("generate_host_cert", &generate_host_cert, "host"_a.none(), "cert_org"_a.none(), "root_cert"_a.none(),
                "root_key"_a.none(),
                "Make a certificate for the host name `host` (also its DNS subject alternative name),\n"
                "signed by `root_cert` with `root_key`.\n\n"
                "Returns (certificate, private key).")
        .method("get_final_package", &final_package, "host_name"_a.none() = "localhost",
                "Make the certificates of one session with `host_name`: a node CA and a host certificate it\n"
                "signs, an app CA and an app certificate it signs.\n\n"
                "Returns five PEM texts: the host certificate, the host key, the app CA certificate, the node\n"
                "CA's key and certificate, and the app key, certificate and app CA certificate.");
}

}  // namespace nvx::session_desk

NVX_MODULE(session_desk, m) { nvx::session_desk::define(m); }

// The network section of CoreSettings: proxy host, port and credentials, the
// ssh proxy option, TLS switches and the AWS VPC and subnet.
#include "foundation/core_settings/core_settings.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::core_settings {

// Reads and writes the proxy, TLS and AWS network settings and turns the proxy values into the
// forms that other tools take. Getters fall back to None or False when a read fails, while setters
// save only a changed value. _get_proxy_setup gathers credentials, host and port; the URL pair and
// the ssh option are both built from its result, and apply_proxy_settings exports the URL pair to
// the environment. These steps call each other through attributes of self, so a subclass can
// replace one. The only state kept outside the settings store is _proxy_enabled, which the host
// setter refreshes.
static nb::object text_or_none(nb::handle self, const char* key) {
    return or_else<nb::object>(nb::none(), [&] { return nb::str(typed_get(self, "network", key, str_type())); });
}

// A flag that cannot be read counts as False, so for bypass_ssl_verification a failed read leaves
// certificate checking on.
static nb::object flag_or_false(nb::handle self, const char* key) {
    return or_else<nb::object>(nb::bool_(false),
                               [&] { return nb::bool_(truthy(typed_get(self, "network", key, bool_type()))); });
}

// The host, VPC and subnet setters store the value as given (a text).
static bool store_unconverted(nb::handle self, const char* accessor, const char* key, nb::handle value) {
    // An equal value leaves the file untouched, and the false result tells the host setter that
    // its remembered flag still holds.
    if (self.attr(accessor).equal(value)) return false;
    // A value the file cannot hold raises ValueError here, before the save and before the host
    // setter touches _proxy_enabled.
    store_value(self, nb::str("network"), nb::str(key), value);
    self.attr("_save")();
    return true;
}

// Worked out once per instance and then remembered: a host of "ab" gives False, "abc" gives True.
// A host changed by other means than its setter is not noticed after the first read.
static nb::object proxy_enabled(nb::handle self) {
    if (self.attr("_proxy_enabled").is_none())
        self.attr("_proxy_enabled") = nb::bool_(text_at_least(self.attr("network__proxy_host"), 3));
    return self.attr("_proxy_enabled");
}

static nb::object trust_local_certificates(nb::handle self) {
    const char* section = "network";
    const char* key = "trust_local_certificates";
    // Read as text first, because "auto" is not a boolean. A failed read is treated as "auto" too.
    nb::object value =
        or_else<nb::object>(nb::str("auto"), [&] { return nb::str(typed_get(self, section, key, str_type())); });
    try {
        if (value.attr("lower")().equal(nb::str("auto"))) {
            try {
                // Kubernetes sets this variable in the containers it runs, so its presence stands
                // for being inside a cluster.
                const char* decision = has_env("KUBERNETES_SERVICE_HOST") ? "False" : "True";
                log.debug("Defaulting %s.%s Auto to %s", section, key, decision);
                // Once saved, the decision replaces "auto", so later reads skip this branch and do
                // not look at the environment again.
                store_value(self, nb::str(section), nb::str(key), nb::str(decision));
                self.attr("_save")();
            } catch (nb::python_error& e) {
                // A failure to save is logged and does not end the read; the boolean read below
                // still runs.
                rethrow_unless_ordinary(e);
                log.error("Could not update auto for %s.%s", section, key, exc_info(e));
            }
        }
        return nb::bool_(truthy(typed_get(self, section, key, bool_type())));
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        return nb::bool_(false);
    }
}

// Credentials go into a URL percent-encoded, so that ":", "@", "/" or "%" in
// a user name or password cannot change which host the URL names.
static nb::object url_quoted(nb::handle s) { return import_attr("urllib.parse", "quote")(s, "safe"_a = ""); }

// Returns (credentials, host, port), or three Nones without a host. Credentials are "" or end in
// "@", so callers can put them straight before the host: user "ann" with password "p@ss" gives
// "ann:p%40ss@".
static nb::tuple proxy_setup(nb::handle self) {
    nb::object host = self.attr("network__proxy_host");
    if (!text_at_least(host, 2)) return nb::make_tuple(nb::none(), nb::none(), nb::none());
    if (contains(host, "http")) {
        host = host.attr("replace")("http://", "");
        if (contains(host, "https")) host = host.attr("replace")("https://", "");
    }
    nb::object port = self.attr("network__proxy_port");
    // The port is read as text or None, so this stops None and "". Both callers in this file catch
    // the error, log it and report no proxy.
    if (!truthy(port))
        raise(PyExc_ValueError, "No proxy port defined. Please update in settings or enter using core.conf file");
    nb::object credentials = nb::str("");
    nb::object user = self.attr("network__proxy_user");
    if (text_at_least(user, 2)) {
        nb::object password = self.attr("network__proxy_pwd");
        if (text_at_least(password, 2))
            credentials = (Text() << url_quoted(user) << ":" << url_quoted(password) << "@").done();
        else log.warning("Proxy user defined without password. User will be ignored");
    }
    return nb::make_tuple(credentials, host, port);
}

static nb::tuple proxy_conf_tuple(nb::handle self) {
    try {
        auto [credentials, host, port] = unpack<3>(self.attr("_get_proxy_setup")());
        if (!truthy(host)) return nb::make_tuple(nb::none(), nb::none());
        nb::str address = (Text() << credentials << host << ":" << port).done();
        bool numeric = truthy(host.attr("__getitem__")(0).attr("isdigit")());
        return nb::make_tuple((Text() << "http://" << address).done(),
                              (Text() << (numeric ? "http://" : "https://") << address).done());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        log.error("Could not get proxy info", exc_info(e));
        return nb::make_tuple(nb::none(), nb::none());
    }
}

// Explicit ranges keep the answer independent of the C locale, and the bytes of a non-ASCII letter
// in UTF-8 are refused.
static bool ascii_alnum(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// The option is put on command lines: only a host name (or address) of
// host-name characters, not starting with "-", and a numeric port may go in.
static bool usable_ssh_host(const std::string& host) {
    // 253 characters is the longest a DNS name can be in text form. The empty test comes first so
    // that host[0] is a real character.
    if (host.empty() || host.size() > 253 || !ascii_alnum(host[0])) return false;
    // Spaces, quotes and "%" fail here, and so does ":", which rules out IPv6 addresses.
    for (char ch : host)
        if (!ascii_alnum(ch) && ch != '.' && ch != '-' && ch != '_') return false;
    return true;
}

static bool usable_ssh_port(const std::string& port) {
    // With at most five characters, all digits, std::stol below can neither throw nor overflow.
    if (port.empty() || port.size() > 5) return false;
    for (char ch : port)
        if (ch < '0' || ch > '9') return false;
    long n = std::stol(port);
    // "65535" passes; "0" and "65536" do not. Leading zeros are accepted, so "00080" counts as 80.
    return n >= 1 && n <= 65535;
}

static nb::object proxy_conf_for_ssh(nb::handle self) {
    // A custom option wins over the proxy host and port and is returned exactly as stored.
    if (is_nonempty_text(self.attr("network__proxy_custom_ssh"))) return self.attr("network__proxy_custom_ssh");
    try {
        auto [credentials, host, port] = unpack<3>(self.attr("_get_proxy_setup")());
        if (!truthy(host)) return nb::none();
        // Converted once, so the texts that are checked are the same ones that go into the option.
        std::string host_text = utf8(host), port_text = utf8(port);
        if (!usable_ssh_host(host_text) || !usable_ssh_port(port_text)) {
            log.warning("The proxy host or port holds characters that cannot go on an ssh command line; "
                        "no ssh proxy option is made");
            return nb::none();
        }
        // A password on a command line is visible to every user of the machine.
        if (truthy(credentials))
            log.warning("Proxy credentials are not put on the ssh command line; the ssh proxy option names "
                        "the proxy host and port only");
        // ssh itself replaces %h and %p with the target's host and port. For "proxy.example" and
        // "3128" the result is -o "ProxyCommand=nc -X connect -x proxy.example:3128 %h %p".
        return text("-o \"ProxyCommand=nc -X connect -x " + host_text + ":" + port_text + " %h %p\"");
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        log.error("Could not get proxy info", exc_info(e));
        return nb::none();
    }
}

static nb::tuple requests_proxy_settings(nb::handle self) {
    // The setting says "bypass" while requests expects "verify", hence the negation in the
    // returned pair.
    bool bypass = truthy(self.attr("network__bypass_ssl_verification"));
    return nb::make_tuple(settings_proxy_map(self), nb::bool_(!bypass));
}

static void apply_proxy_settings(nb::handle self, nb::handle force_overwrite) {
    auto [http, https] = unpack<2>(self.attr("get_proxy_conf_tuple")());
    // Without a proxy the environment is left as it is, unless the caller asks for the variables
    // to be removed.
    if (!truthy(http)) {
        if (truthy(force_overwrite))
            for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
                if (has_env(name)) unsetenv(name);
        return;
    }
    // Both spellings are set because programs differ in which they read; curl, for one, takes only
    // the lower-case http_proxy.
    setenv("HTTP_PROXY", str(http));
    setenv("http_proxy", str(http));
    // get_proxy_conf_tuple here returns two URLs or two Nones; the separate test matters when a
    // subclass returns only the first.
    if (truthy(https)) {
        setenv("HTTPS_PROXY", str(https));
        setenv("https_proxy", str(https));
    }
}

// Expands to a property(...) call without its leading dot, so it can stand in the builder chain.
// Name and key are pasted in as literals, so the lambdas need no captures.
#define NVX_TEXT_SETTING(name, key)                                                                                    \
    property(                                                                                                          \
        name, [](nb::handle self) { return text_or_none(self, key); },                                                 \
        [](nb::handle self, nb::handle value) { write_if_changed(self, name, "network", key, value); })

void define_network(ClassBuilder& c) {
    c.property("proxy_enabled", &proxy_enabled)
        .property(
            "network__proxy_host", [](nb::handle self) { return text_or_none(self, "proxy_host"); },
            [](nb::handle self, nb::handle value) {
                // The flag is updated only after the new host has been stored and saved, using the
                // same three-character rule as the getter.
                if (store_unconverted(self, "network__proxy_host", "proxy_host", value))
                    self.attr("_proxy_enabled") = nb::bool_(text_at_least(value, 3));
            })
        .NVX_TEXT_SETTING("network__proxy_port", "proxy_port")
        .NVX_TEXT_SETTING("network__proxy_user", "proxy_user")
        .NVX_TEXT_SETTING("network__proxy_pwd", "proxy_pwd")
        .NVX_TEXT_SETTING("network__proxy_custom_ssh", "proxy_custom_ssh")
        .property(
            "network__bypass_ssl_verification",
            [](nb::handle self) { return flag_or_false(self, "bypass_ssl_verification"); },
            [](nb::handle self, nb::handle value) {
                write_if_changed(self, "network__bypass_ssl_verification", "network", "bypass_ssl_verification", value);
            })
        .property("network__trust_local_certificates", &trust_local_certificates,
                  [](nb::handle self, nb::handle value) {
                      // The comparison reads the property, so a stored "auto" is resolved and
                      // saved before the new value is compared with it.
                      write_if_changed(self, "network__trust_local_certificates", "network", "trust_local_certificates",
                                       value);
                  })
        .method("get_requests_proxy_settings", &requests_proxy_settings,
                "Return (proxies, verify) for requests: the proxy map of the settings and whether TLS\n"
                "certificates are checked.")
        .property(
            "network__aws_custom_vpc", [](nb::handle self) { return text_or_none(self, "aws_custom_vpc"); },
            [](nb::handle self, nb::handle value) {
                // The result is ignored because no remembered value depends on the VPC; the subnet
                // setter does the same.
                store_unconverted(self, "network__aws_custom_vpc", "aws_custom_vpc", value);
            })
        .property(
            "network__aws_custom_subnet", [](nb::handle self) { return text_or_none(self, "aws_custom_subnet"); },
            [](nb::handle self, nb::handle value) {
                store_unconverted(self, "network__aws_custom_subnet", "aws_custom_subnet", value);
            })
        .method("apply_proxy_settings", &apply_proxy_settings, "force_overwrite"_a.none() = false,
                "Set HTTP_PROXY and HTTPS_PROXY (and their lower-case forms) from the proxy settings; without\n"
                "a proxy, remove them when `force_overwrite` is true.")
        .method("_get_proxy_setup", &proxy_setup)
        .method("get_proxy_conf_tuple", &proxy_conf_tuple,
                "Return the (http, https) proxy URLs, credentials percent-encoded, or (None, None) without a\n"
                "proxy or when the settings cannot make one (the failure logged).")
        .method("get_proxy_conf_for_ssh", &proxy_conf_for_ssh,
                "Return the ssh option that goes through the proxy: the custom option when set, else a\n"
                "ProxyCommand naming the proxy host and port (never its credentials), or None.");
}

#undef NVX_TEXT_SETTING

}  // namespace nvx::core_settings

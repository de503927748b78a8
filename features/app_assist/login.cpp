// StHelper's page set-up and the user's login: the page configuration with its
// About text, the session record or a new app session token obtained with the
// console's refresh-token cookie through a Region of the page's origin, the
// token's check (RS256 signature, issuer, expiry, app id, admin claim) and the
// redirect to the console's login page. Log lines name a token, never show any
// part of one: even a tail narrows a guess and ties log lines to a user.
#include "app_assist.hpp"

namespace nvx::app_assist {

namespace {

// The two link targets of the About text.
constexpr const char* maker_site = "https://www.norvane.ai";
constexpr const char* streamlit_source = "https://github.com/streamlit/streamlit";

// Without a time zone argument this is naive local time, the same kind that fromtimestamp yields
// for a token's expiry. Both must stay naive, since Python refuses to order a naive datetime
// against an aware one.
nb::object now() { return global("datetime").attr("now")(); }

// Python's own >= comparison, so an expiry equal to the current moment still counts as valid. A
// comparison that raises surfaces as an exception, not as false.
bool at_or_after(nb::handle a, nb::handle b) { return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GE))); }

// Has the same three places as a successful result, so the caller can unpack either one; the admin
// flag of a refusal is always False.
nb::object refusal(const char* reason) { return nb::make_tuple(nb::none(), nb::str(reason), nb::bool_(false)); }

// The refresh token goes to the origin the request names, so only to a site of
// this region: the configured scheme and a host (with its port) of the
// region's host list. Anything that does not parse names no site.
bool is_site_of_region(nb::handle origin) {
    nb::object scope = global("core_scope_glbl");
    // An exception while parsing or comparing turns into false, so a malformed origin is refused
    // just like a foreign one.
    return or_else(false, [&] {
        nb::object parts = import_attr("urllib.parse", "urlsplit")(origin);
        nb::object protocol = str(scope.attr("primary_network_protocol")).attr("lower")();
        if (!equals(parts.attr("scheme"), protocol)) return false;
        // The netloc keeps its port and is not lower-cased by urlsplit, so "Host:8443" is looked
        // up as "host:8443". Entries in the host list must be in lower case and carry the port in
        // the same form.
        nb::object host = str(parts.attr("netloc")).attr("lower")();
        return truthy(host) && contains(scope.attr("k8s_host_list"), host);
    });
}

// The value of the first non-empty header named origin (in any case).
nb::object origin_of(nb::handle headers) {
    nb::object origin = nb::none();
    nb::str wanted("origin");
    for (nb::handle name : headers) {
        if (equals(str(name).attr("lower")(), wanted)) origin = checked(PyObject_GetItem(headers.ptr(), name.ptr()));
        // An empty origin header does not end the search. If no later one has a value, the caller
        // gets the empty text or None, and tests for both by truth.
        if (truthy(origin)) return origin;
    }
    return origin;
}

// The name, as listed, of the first cookie whose stripped name begins with
// refresh_token; a null object when there is none.
nb::object refresh_cookie_name(nb::handle cookies) {
    for (nb::handle name : cookies) {
        // Stripping serves the comparison only. The name is returned unstripped because the caller
        // uses it as the key into the same cookies.
        if (truthy(str(name).attr("strip")().attr("startswith")("refresh_token"))) return nb::borrow(name);
    }
    return nb::object();
}

}  // namespace

NVX_DEF(st_secure_page, "", (page_title, "str | None", nvx::none_value), (layout, "'Layout'", "centered"),
        (initial_sidebar_state, "'InitialSideBarState'", "auto"),
        (menu_items, "Optional['MenuItems']", nvx::none_value), (disable_authentication, "bool", false),
        (must_be_admin, "bool", false)) {
    nb::object st;
    try {
        st = import_module("streamlit");
    } catch (nb::python_error& e) {
        // Exceptions let through here keep their own type; the others become a SystemError that
        // carries the original as its cause.
        rethrow_unless_ordinary(e);
        raise_from(PyExc_SystemError,
                   "Please install Streamlit to use apps with UI, or use the correct virtual environment.", e.value());
    }
    nb::object scope = global("core_scope_glbl");
    nb::object spec = global("CoreSpec");

    nb::object title = nb::borrow(page_title);
    nb::object icon = nb::none();
    if (truthy(scope.attr("running_on_apphost"))) {
        icon = spec.attr("APPHOST_NVX_ICON");
        // On the app host "Sales" becomes "Sales | Norvane AI", and None or an empty title becomes
        // "Norvane AI". Elsewhere the title is passed on unchanged, None included.
        title = truthy(title) ? nb::object((Text() << formatted(title) << " | Norvane AI").done())
                              : nb::object(nb::str("Norvane AI"));
    }

    // A given menu is borrowed, not copied, so the About entry is written into the caller's own
    // mapping and replaces any About already there.
    nb::object menu = menu_items.is_none() ? nb::object(nb::dict()) : nb::borrow(menu_items);
    nb::str about = (Text() << "Served on [Norvane AI](" << maker_site << ") v" << spec.attr("CORE_VERSION") << " ("
                            << spec.attr("BUILD_DATE") << ")\n using [open source Streamlit libraries]("
                            << streamlit_source << ").")
                        .done();
    if (PyObject_SetItem(menu.ptr(), nb::str("About").ptr(), about.ptr()) != 0) throw nb::python_error();

    // Comes before the login because _authenticate may write to the page, and Streamlit has
    // traditionally required the page configuration to precede other page output.
    st.attr("set_page_config")("page_title"_a = title, "page_icon"_a = icon, "layout"_a = layout,
                               "initial_sidebar_state"_a = initial_sidebar_state, "menu_items"_a = menu);

    // Without an app id, as in a local run, no login takes place. must_be_admin is evaluated only
    // inside _authenticate, so it has no effect when that call is skipped.
    if (!truthy(disable_authentication) && !scope.attr("apphost_app_id").is_none())
        st_helper().attr("_authenticate")("must_be_admin"_a = must_be_admin);
    return nb::none();
}

// Tries the session record first, then the refresh-token cookie, and redirects to the login page
// if neither signs the user in. The admin requirement is tested last, so it covers a reused record
// as well as a new one.
NVX_DEF(st_authenticate, "", (must_be_admin, "bool", false)) {
    nb::object st = import_module("streamlit");
    Logger::of(st_helper()).debug("Starting user authentication.");
    bool authenticated = false;
    nb::object is_admin = nb::bool_(false);

    nb::object state = st.attr("session_state");
    // Session state outlives a single page run, so a valid record spares a new token request. The
    // admin flag comes from the record and changes only when the token is renewed.
    if (contains(state, "nvx_session")) {
        nb::object record = state.attr("nvx_session");
        nb::object expiry = record.attr("expiry_date");
        if (at_or_after(expiry, now())) {
            authenticated = true;
            is_admin = record.attr("is_admin");
            Logger::of(st_helper())
                .debug((Text() << "Session token is present: .. valid until " << expiry << ". User is "
                               << (truthy(is_admin) ? "admin" : "not admin") << ".")
                           .done());
        } else {
            Logger::of(st_helper())
                .debug((Text() << "Session token .. expired on " << expiry << ". Will refresh.").done());
        }
    } else {
        Logger::of(st_helper()).debug("No session token found.");
    }

    // Declared outside the block because the redirect further down needs both; they stay None when
    // the record was still valid.
    nb::object origin = nb::none();
    nb::object headers = nb::none();
    if (!authenticated) {
        nb::object context = st.attr("context");
        headers = context.attr("headers");
        origin = origin_of(headers);
        nb::object cookies = context.attr("cookies");
        nb::object cookie = refresh_cookie_name(cookies);
        if (cookie) {
            nb::object refresh_token = checked(PyObject_GetItem(cookies.ptr(), cookie.ptr()));
            Logger::of(st_helper()).debug("Refresh token present: ..");
            // Both origin checks must stay ahead of the Region construction, which is where the
            // refresh token is handed over.
            if (!truthy(origin))
                raise(PyExc_SystemError, "Could not locate web socket origin. Please re-install the app.");
            if (!is_site_of_region(origin))
                raise(PyExc_SystemError, "Web socket origin is not a site of this region. Please re-install the app.");

            nb::object region = global("Region")("url"_a = origin, "refresh_token"_a = refresh_token);
            nb::object token =
                region.attr("get_app_api_session_token")("app_id"_a = global("core_scope_glbl").attr("apphost_app_id"));
            // error_and_stop leaves by an exception, either Streamlit's stop or its own
            // SystemError. The return after it keeps an empty token from ever reaching validation.
            if (!truthy(token)) {
                st_helper().attr("error_and_stop")(
                    "error"_a = "You do not have permission to use this application. Please contact your admin to "
                                "request.");
                return nb::none();
            }
            Logger::of(st_helper()).debug("Received access token: ...");

            // A refusal arrives as a reason text and becomes a ConnectionError; exceptions raised
            // by the decoding itself pass through unchanged.
            auto [expiry, error, admin] = unpack<3>(st_helper().attr("_validate_access_token")(token));
            if (truthy(error)) {
                Logger::of(st_helper()).warning(error);
                raise_text(PyExc_ConnectionError,
                           (Text() << "Could not get security access token for the app: " << error).done());
            }
            // Stored only after validation succeeded, so a record in session state stands for a
            // checked token. user_is_admin reads this same record, and a renewal overwrites the
            // expired one.
            state.attr("nvx_session") =
                global("NvxStSession")("access_token"_a = token, "expiry_date"_a = expiry, "is_admin"_a = admin);
            authenticated = true;
            is_admin = admin;
        }
    }

    // Reached when no refresh-token cookie was found, since the cookie branch either signs in or
    // leaves.
    if (!authenticated) {
        check_that([&] { return truthy(origin); }, "App headers not present");
        nb::object path = st_helper().attr("_get_app_path")(headers);
        // Slashes stay readable while other reserved characters are encoded: "/apps/a b?x" becomes
        // "/apps/a%20b%3Fx", so the whole path remains a single next value.
        nb::object next = import_attr("urllib.parse", "quote")(path, "safe"_a = "/");
        st_helper().attr("_instant_navigate_to")(
            (Text() << global("CoreSpec").attr("CONSOLE_LOGIN_URL") << "?next=" << next).done());
    }

    if (truthy(must_be_admin) && !truthy(is_admin))
        st_helper().attr("error_and_stop")("error"_a = "You must have administrative permissions to view this page.",
                                           "error_details"_a = nb::none());
    return nb::none();
}

// _validate_access_token -> (expiry date, None, admin) or (None, reason, False)
NVX_DEF(st_validate_access_token, "tuple[datetime | None, str | None, bool]", (token, "str")) {
    nb::object jwt = import_module("jwt");
    nb::object scope = global("core_scope_glbl");
    bool admin = false;

    nb::object key = scope.attr("jwt_public_key");
    check_that([&] { return truthy(key); }, "JWT public key not found on env variable");
    nb::list algorithms;
    // The accepted algorithm is fixed here, not taken from the token's header. PyJWT raises on a
    // bad signature or a passed expiry, so those cases never produce a refusal tuple.
    algorithms.append("RS256");
    nb::object claims = jwt.attr("decode")(token, key, "algorithms"_a = algorithms);

    // Decoding is not told to require any claims, so the presence of iss, exp and app_id is tested
    // here before each is read.
    if (!contains(claims, "iss")) {
        Logger::of(st_helper()).critical("SECURITY ISSUE! JWT token does not have iss");
        return refusal("API access JWT token does not have issuer (iss)");
    }
    if (!equals(str(nb::object(claims[nb::str("iss")])), str(scope.attr("jwt_issuer")))) {
        Logger::of(st_helper()).critical("SECURITY ISSUE! JWT token has wrong iss");
        return refusal("API access JWT token has wrong issuer (iss)");
    }

    if (!contains(claims, "exp")) return refusal("API access JWT token does not have expiry date (exp)");
    nb::object to_int = global("int");
    // The claim counts seconds since the epoch; the conversion gives naive local time, comparable
    // with now() and stored later as the record's expiry_date.
    nb::object expiry = global("datetime").attr("fromtimestamp")(to_int(nb::object(claims[nb::str("exp")])));
    if (!at_or_after(expiry, now())) return refusal("Token is expired. Please validate system clock is accurate.");

    if (!contains(claims, "app_id")) return refusal("Access token does not have app_id in it");
    // The claim may be 42 or "42", as both become the integer 42. The configured id is not
    // converted, so it has to be a number for the two to be equal.
    nb::object token_app = to_int(nb::object(claims[nb::str("app_id")]));
    nb::object own_app = scope.attr("apphost_app_id");
    check(!own_app.is_none(), "App key not found in env");
    if (!equals(token_app, own_app)) return refusal("Access token gives permission to another app");

    // JSON true reads as Python True and, like the text "TRUE", is lowered to "true" and grants
    // admin. A claim of 1 gives "1" and does not, nor does a missing claim.
    if (contains(claims, "admin"))
        admin = equals(str(nb::object(claims[nb::str("admin")])).attr("lower")(), nb::str("true"));
    return nb::make_tuple(expiry, nb::none(), nb::bool_(admin));
}

}  // namespace nvx::app_assist

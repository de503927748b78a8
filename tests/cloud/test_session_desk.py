"""Session certificate packages: profile, chains, keys and a real TLS handshake."""

import datetime as dt
import random
import re
import socket
import ssl
import threading

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtensionOID, NameOID

from norvanecore.session_desk import SSLSessionManager
from peers import tls

PEM_BLOCK = re.compile(r"-----BEGIN ([A-Z ]+)-----\n.*?-----END \1-----\n", re.S)


def blocks(text):
    return [m.group(1) for m in PEM_BLOCK.finditer(text)]


def certs(text):
    return x509.load_pem_x509_certificates(text.encode())


def key_of(text):
    return serialization.load_pem_private_key(text.encode(), password=None)


@pytest.fixture(scope="module")
def made():
    start = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
    package = SSLSessionManager().get_final_package()
    return start, package


@pytest.fixture(scope="module")
def parts(made):
    _, (srv_crt, srv_key, app_ca_crt, srv_root, app_user) = made
    node_ca = certs(srv_root)[0]
    app_cert, app_ca_again = certs(app_user)
    return {
        "host": certs(srv_crt)[0],
        "host_key": key_of(srv_key),
        "app_ca": certs(app_ca_crt)[0],
        "node_ca": node_ca,
        "node_ca_key": key_of(srv_root),
        "app": app_cert,
        "app_key": key_of(app_user),
        "app_ca_again": app_ca_again,
    }


def test_package_texts_and_their_blocks(made):
    srv_crt, srv_key, app_ca_crt, srv_root, app_user = made[1]
    assert all(isinstance(t, str) for t in made[1]) and len(made[1]) == 5
    assert blocks(srv_crt) == ["CERTIFICATE"]
    assert blocks(srv_key) == ["PRIVATE KEY"]  # unencrypted
    assert blocks(app_ca_crt) == ["CERTIFICATE"]
    assert blocks(srv_root) == ["PRIVATE KEY", "CERTIFICATE"]
    assert blocks(app_user) == ["PRIVATE KEY", "CERTIFICATE", "CERTIFICATE"]
    assert "".join(m.group(0) for m in PEM_BLOCK.finditer(app_user)) == app_user


def name_of(cert):
    return [(a.oid, a.value) for a in cert.subject]


@pytest.mark.parametrize("which", ["node_ca", "host", "app_ca", "app"])
def test_common_profile(parts, made, which):
    cert = parts[which]
    start = made[0]
    assert cert.version == x509.Version.v3
    assert 1 <= cert.serial_number <= 2**64 - 1
    assert isinstance(cert.signature_hash_algorithm, hashes.SHA512)
    assert isinstance(cert.public_key(), rsa.RSAPublicKey) and cert.public_key().key_size == 2048
    oids = [oid for oid, _ in name_of(cert)]
    assert oids == [
        NameOID.COUNTRY_NAME,
        NameOID.STATE_OR_PROVINCE_NAME,
        NameOID.LOCALITY_NAME,
        NameOID.ORGANIZATION_NAME,
        NameOID.COMMON_NAME,
    ]
    assert [v for _, v in name_of(cert)][:3] == ["US", "WA", "Seattle"]
    assert start <= cert.not_valid_before_utc <= start + dt.timedelta(seconds=60)
    assert cert.not_valid_after_utc - cert.not_valid_before_utc == dt.timedelta(days=365)


@pytest.mark.parametrize(
    "which, cn_literal, org_literal",
    [
        ("node_ca", "Norvane AI Node Session CA ", "Norvane AI Node Session CA Org "),
        ("app_ca", "Norvane AI App CA ", "Norvane AI App CA Org "),
    ],
)
def test_certificate_authorities(parts, which, cn_literal, org_literal):
    ca = parts[which]
    cn = ca.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
    org = ca.subject.get_attributes_for_oid(NameOID.ORGANIZATION_NAME)[0].value
    number = re.fullmatch(re.escape(cn_literal) + r"(0|[1-9]\d{0,7})", cn).group(1)
    assert org == org_literal + number and int(number) <= 10000000
    assert ca.issuer == ca.subject
    ca.verify_directly_issued_by(ca)
    exts = list(ca.extensions)
    assert [(e.oid, e.critical) for e in exts] == [
        (ExtensionOID.BASIC_CONSTRAINTS, True),
        (ExtensionOID.KEY_USAGE, True),
        (ExtensionOID.SUBJECT_KEY_IDENTIFIER, False),
    ]
    assert exts[0].value == x509.BasicConstraints(ca=True, path_length=0)
    usage = exts[1].value
    assert (usage.key_cert_sign, usage.crl_sign, usage.digital_signature, usage.key_encipherment) == (
        True,
        True,
        False,
        False,
    )
    assert exts[2].value == x509.SubjectKeyIdentifier.from_public_key(ca.public_key())


@pytest.mark.parametrize(
    "which, issuer, other, org_literal",
    [
        ("host", "node_ca", "app_ca", "Norvane AI Host Session CA "),
        ("app", "app_ca", "node_ca", "Norvane AI App Session Cert "),
    ],
)
def test_issued_certificates(parts, which, issuer, other, org_literal):
    cert = parts[which]
    assert cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == "localhost"
    org = cert.subject.get_attributes_for_oid(NameOID.ORGANIZATION_NAME)[0].value
    assert re.fullmatch(re.escape(org_literal) + r"(0|[1-9]\d{0,7})", org)
    assert cert.issuer == parts[issuer].subject
    cert.verify_directly_issued_by(parts[issuer])
    with pytest.raises(Exception):
        cert.verify_directly_issued_by(parts[other])
    exts = list(cert.extensions)
    assert len(exts) == 1 and exts[0].oid == ExtensionOID.SUBJECT_ALTERNATIVE_NAME and not exts[0].critical
    assert exts[0].value == x509.SubjectAlternativeName([x509.DNSName("localhost")])


def public_numbers(key):
    return key.public_key().public_numbers()


def test_keys_match_their_certificates(parts):
    assert public_numbers(parts["host_key"]) == parts["host"].public_key().public_numbers()
    assert public_numbers(parts["node_ca_key"]) == parts["node_ca"].public_key().public_numbers()
    assert public_numbers(parts["app_key"]) == parts["app"].public_key().public_numbers()
    assert parts["app_ca_again"] == parts["app_ca"]
    keys = {parts[k].public_key().public_numbers().n for k in ("host", "node_ca", "app", "app_ca")}
    assert len(keys) == 4


def test_address_host_names_and_changed_validity():
    maker = SSLSessionManager()
    maker.cert_not_before = -3600
    maker.cert_not_after = 7200
    now = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
    srv_crt, _, app_ca_crt, _, app_user = maker.get_final_package("10.1.2.3")
    for cert in certs(srv_crt) + certs(app_ca_crt) + certs(app_user)[:1]:
        assert now - dt.timedelta(seconds=3600) <= cert.not_valid_before_utc <= now - dt.timedelta(seconds=3540)
        assert cert.not_valid_after_utc - cert.not_valid_before_utc == dt.timedelta(seconds=10800)
    san = certs(srv_crt)[0].extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert list(san) == [x509.DNSName("10.1.2.3")]


def test_operations_are_reached_through_the_instance_and_draw_from_random():
    class Short(SSLSessionManager):
        CERT_NOT_AFTER = 600
        made = []

        def _make_cert(self, cert_name, cert_org):
            self.made.append((cert_name, cert_org))
            return super()._make_cert(cert_name, cert_org)

    maker = Short()
    assert (maker.cert_not_before, maker.cert_not_after) == (0, 600)
    random.seed(7)
    first = maker.get_final_package("h.example")
    random.seed(7)
    second = maker.get_final_package("h.example")
    assert maker.made[0][0].startswith("Norvane AI Node Session CA ")
    assert maker.made[1] == (b"h.example", maker.made[1][1])  # the host's common name as UTF-8 bytes
    assert maker.made[:4] == maker.made[4:]  # the same draws after the same seed
    serials = [c.serial_number for t in (first[0], second[0]) for c in certs(t)]
    assert serials[0] == serials[1]
    assert first[1] != second[1]  # fresh keys all the same


def test_pem_helpers_on_the_class_and_an_instance(parts):
    cert, key, root = parts["app"], parts["app_key"], parts["app_ca"]
    assert SSLSessionManager.get_srv_pem(cert, key) == SSLSessionManager().get_srv_pem(cert, key)
    text = SSLSessionManager.get_app_pem(cert, key, root)
    assert blocks(text) == ["PRIVATE KEY", "CERTIFICATE", "CERTIFICATE"]
    assert text == SSLSessionManager().get_app_pem(cert=cert, key=key, root_cert=root)


def test_a_host_that_is_not_text_fails_at_encoding():
    maker = SSLSessionManager()
    with pytest.raises(AttributeError):
        maker.get_final_package(123)


def test_the_host_certificate_serves_tls(made, tmp_path):
    crt, key, ca = tls.server_files(tmp_path / "tls", made[1])
    assert (tmp_path / "tls" / "srv.key").stat().st_mode & 0o777 == 0o600
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(crt, key)
    client_ctx = ssl.create_default_context(cafile=ca)
    # The certificates carry no authority key identifier, which Python 3.13's default context requires
    # (VERIFY_X509_STRICT): the chain is checked without that one rule.
    client_ctx.verify_flags &= ~getattr(ssl, "VERIFY_X509_STRICT", 0)
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    got = {}

    def serve():
        conn, _ = listener.accept()
        with server_ctx.wrap_socket(conn, server_side=True) as s:
            got["data"] = s.recv(5)
            s.sendall(b"pong!")

    t = threading.Thread(target=serve)
    t.start()
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with client_ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(b"ping!")
            assert s.recv(5) == b"pong!"
    t.join(10)
    listener.close()
    assert got["data"] == b"ping!"


def test_draws_at_their_lowest_bounds_still_make_a_package(monkeypatch):
    draws = []

    def lowest(a, b):
        draws.append((a, b))
        return a

    monkeypatch.setattr(random, "randint", lowest)
    srv_crt, _, app_ca_crt, srv_root, app_user = SSLSessionManager().get_final_package()
    assert sorted(set(draws)) == [(0, 10000000), (1, 2**64 - 1)]
    assert draws.count((1, 2**64 - 1)) == 4
    every = certs(srv_crt) + certs(app_ca_crt) + certs(srv_root) + certs(app_user)
    assert {c.serial_number for c in every} == {1}  # 0 would be refused by the library
    assert every[2].subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == "Norvane AI Node Session CA 0"

"""TLS material for the peers: their own CA and localhost certificate, and key files."""

import datetime
import os


def write_secret(path, text: str) -> str:
    """Writes a key-bearing file readable by its owner only, from the moment it exists."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(text)
    return str(path)


def first_certificate(pem: str) -> str:
    end = "-----END CERTIFICATE-----"
    start = pem.index("-----BEGIN CERTIFICATE-----")
    return pem[start : pem.index(end, start) + len(end)] + "\n"


def server_files(folder, package):
    """(certificate file, key file, CA file) of the host certificate of a package."""
    srv_crt, srv_key, _app_ca_crt, srv_root_ca_pem, _app_user_pem = package
    os.makedirs(folder, exist_ok=True)
    return (
        write_secret(os.path.join(folder, "srv.crt"), srv_crt),
        write_secret(os.path.join(folder, "srv.key"), srv_key),
        write_secret(os.path.join(folder, "ca.crt"), first_certificate(srv_root_ca_pem)),
    )


def localhost_files(folder):
    """(certificate file, key file, CA file) of a CA and a "localhost" server certificate the peer
    makes itself with the cryptography library, so a fault in the package's own certificate maker
    cannot also pass on the serving side."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def certificate(subject, issuer, public_key, signing_key, ca):
        # Key identifiers as a CA's issued certificates carry them: Python 3.13's default verification
        # (VERIFY_X509_STRICT) requires the authority key identifier.
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signing_key.public_key()), critical=False)
        )
        if ca:
            builder = builder.add_extension(
                x509.KeyUsage(
                    digital_signature=False,
                    content_commitment=False,
                    key_encipherment=False,
                    data_encipherment=False,
                    key_agreement=False,
                    key_cert_sign=True,
                    crl_sign=True,
                    encipher_only=False,
                    decipher_only=False,
                ),
                critical=True,
            )
        if not ca:
            builder = builder.add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
        return builder.sign(signing_key, hashes.SHA256())

    ca_key, srv_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "peer test CA")])
    srv_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    ca_crt = certificate(ca_name, ca_name, ca_key.public_key(), ca_key, True)
    srv_crt = certificate(srv_name, ca_name, srv_key.public_key(), ca_key, False)
    pem = lambda c: c.public_bytes(serialization.Encoding.PEM).decode()  # noqa: E731
    key_pem = srv_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    ).decode()
    os.makedirs(folder, exist_ok=True)
    return (
        write_secret(os.path.join(folder, "srv.crt"), pem(srv_crt)),
        write_secret(os.path.join(folder, "srv.key"), key_pem),
        write_secret(os.path.join(folder, "ca.crt"), pem(ca_crt)),
    )

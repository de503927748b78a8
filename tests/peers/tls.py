"""TLS material for the peers: a session certificate package written to key files."""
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
    return pem[start:pem.index(end, start) + len(end)] + "\n"


def server_files(folder, package):
    """(certificate file, key file, CA file) of the host certificate of a package."""
    srv_crt, srv_key, _app_ca_crt, srv_root_ca_pem, _app_user_pem = package
    os.makedirs(folder, exist_ok=True)
    return (write_secret(os.path.join(folder, "srv.crt"), srv_crt),
            write_secret(os.path.join(folder, "srv.key"), srv_key),
            write_secret(os.path.join(folder, "ca.crt"), first_certificate(srv_root_ca_pem)))

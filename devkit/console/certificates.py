"""The stand-in console's private CA and its server certificate for localhost.

The CA folder holds:

  ca.pem, ca-key.pem          the private CA (development builds of the agent trust ca.pem)
  server.pem, server-key.pem  the console's certificate for localhost, 127.0.0.1 and ::1
  .lock                       taken while the files are checked or created

Everything is created on first use. A usable CA is kept for good, because agent builds name
its path and trust whatever it holds; only a missing, unreadable, mismatched or expired CA is
replaced. The server certificate is issued again whenever it no longer fits (another CA, other
names, less than a day left). Several consoles may start at once: an exclusive flock on .lock
makes one of them create the files while the others wait and then reuse them, and every file
is written under a temporary name and renamed into place, so a reader that takes no lock (the
agent reading ca.pem) sees either the old file or the new one.
"""

import datetime
import fcntl
import ipaddress
import os
import sys
import tempfile
from pathlib import Path

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_DAYS = 3650
SERVER_DAYS = 397
RENEW_BEFORE = datetime.timedelta(days=1)
SERVER_NAMES = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                x509.IPAddress(ipaddress.ip_address("::1"))]


class CertificatePaths:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.ca = self.folder / "ca.pem"
        self.ca_key = self.folder / "ca-key.pem"
        self.cert = self.folder / "server.pem"
        self.key = self.folder / "server-key.pem"
        self.lock = self.folder / ".lock"


def make_private_folder(path):
    """Creates path and its missing parents with mode 0700; the folder itself ends up 0700."""
    path = Path(path).absolute()
    missing = []
    probe = path
    while not probe.exists():
        missing.append(probe)
        probe = probe.parent
    for folder in reversed(missing):
        try:
            folder.mkdir(mode=0o700)
        except FileExistsError:
            pass  # another console made it first
    path.chmod(0o700)
    return path


def write_atomically(path, data, mode):
    handle, scratch = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(scratch, mode)
        os.replace(scratch, path)
    except BaseException:
        try:
            os.unlink(scratch)
        except FileNotFoundError:
            pass
        raise


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _name(common):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tallowbay development"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common)])


def _key_usage(**enabled):
    flags = dict(digital_signature=False, content_commitment=False, key_encipherment=False,
                 data_encipherment=False, key_agreement=False, key_cert_sign=False,
                 crl_sign=False, encipher_only=False, decipher_only=False)
    flags.update(enabled)
    return x509.KeyUsage(**flags)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _public_der(key):
    return key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


def _valid_between(cert, now, margin=datetime.timedelta(0)):
    return cert.not_valid_before.replace(tzinfo=datetime.timezone.utc) <= now and \
        now + margin < cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)


def _load_pair(cert_path, key_path):
    """(certificate, key) when both files read and belong together; else None."""
    try:
        cert = x509.load_pem_x509_certificate(cert_path.read_bytes())
        key = serialization.load_pem_private_key(key_path.read_bytes(), password=None)
    except (OSError, ValueError, TypeError):
        return None
    if _public_der(cert.public_key()) != _public_der(key.public_key()):
        return None
    return cert, key


def _usable_ca(paths, now):
    pair = _load_pair(paths.ca, paths.ca_key)
    if pair is None:
        return None, "missing, unreadable or not matching its key"
    cert, _ = pair
    try:
        is_ca = cert.extensions.get_extension_for_class(x509.BasicConstraints).value.ca
    except x509.ExtensionNotFound:
        is_ca = False
    if not is_ca:
        return None, "not a CA certificate"
    if not _valid_between(cert, now):
        return None, "expired or not yet valid"
    return pair, None


def _usable_server(paths, ca_cert, now):
    pair = _load_pair(paths.cert, paths.key)
    if pair is None:
        return False
    cert, _ = pair
    if cert.issuer != ca_cert.subject or not _valid_between(cert, now, RENEW_BEFORE):
        return False
    try:
        ca_cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                    ec.ECDSA(cert.signature_hash_algorithm))
        names = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except (InvalidSignature, TypeError, ValueError, x509.ExtensionNotFound):
        return False
    return set(names) == set(SERVER_NAMES)


def _create_ca(paths, now):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = _name("Tallowbay development console CA")
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=CA_DAYS))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(_key_usage(digital_signature=True, key_cert_sign=True, crl_sign=True),
                           critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))
    # The key first: a crash between the two leaves a pair that does not match, which the
    # next start replaces, never a certificate whose key is lost while a new key exists.
    write_atomically(paths.ca_key, _key_pem(key), 0o600)
    write_atomically(paths.ca, cert.public_bytes(serialization.Encoding.PEM), 0o644)
    return cert, key


def _create_server(paths, ca_cert, ca_key, now):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(_name("localhost"))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(min(now + datetime.timedelta(days=SERVER_DAYS),
                                 ca_cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(_key_usage(digital_signature=True), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.SubjectAlternativeName(SERVER_NAMES), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    write_atomically(paths.key, _key_pem(key), 0o600)
    write_atomically(paths.cert, cert.public_bytes(serialization.Encoding.PEM), 0o644)


def ensure_certificates(folder):
    """Makes sure folder holds a usable CA and server certificate; returns CertificatePaths."""
    paths = CertificatePaths(make_private_folder(folder))
    descriptor = os.open(paths.lock, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        now = _now()
        pair, problem = _usable_ca(paths, now)
        if pair is None:
            if paths.ca.exists() or paths.ca_key.exists():
                print(f"console: replacing the CA in {paths.folder}: {problem}",
                      file=sys.stderr, flush=True)
            pair = _create_ca(paths, now)
        ca_cert, ca_key = pair
        if not _usable_server(paths, ca_cert, now):
            _create_server(paths, ca_cert, ca_key, now)
    finally:
        os.close(descriptor)  # releases the lock
    return paths

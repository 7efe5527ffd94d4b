"""Small services the native runtime asks of the package."""
import hashlib


def compute_signature(material):
    """The signature of cache-key material: the SHA-256 digest in hexadecimal, the same in
    every run, and never anything but file-name characters."""
    return hashlib.sha256(material.encode("utf-8", "surrogatepass")).hexdigest()

"""Quarn: AES-256 (IGE, CBC, CTR) and a TL schema compiler and serializer."""

__all__ = ["qcipher", "tl"]

"""AES-256 in IGE, CBC and CTR modes over any bytes-like object.

The engine chooses its backend once per process, at import: the processor's
AES instructions when it has them (AES-NI on x86-64, the Cryptography
Extension on aarch64), else constant-time vector permutes (SSSE3 or NEON),
else lookup tables. The environment variable ``QCIPHER_BACKEND`` set to
``"soft"`` forces the tables, set to ``"vperm"`` the vector permutes where
they run. Every engine call runs with the interpreter lock released.
"""

from collections.abc import Buffer
from typing import NoReturn, Self, TypedDict, type_check_only

from typing_extensions import disjoint_base

@type_check_only
class Features(TypedDict):
    """The dictionary that ``features()`` returns.

    A name for annotations only: it does not exist at run time, so import it
    under ``typing.TYPE_CHECKING``.
    """

    aes_ni: int
    pclmulqdq: int
    ssse3: int
    sse4_1: int
    avx2: int
    arm_crypto: int
    backend_id: int
    backend: str

def features() -> Features:
    """What the engine detected and chose.

    A new dict with the keys ``"aes_ni"``, ``"pclmulqdq"``, ``"ssse3"``,
    ``"sse4_1"``, ``"avx2"``, ``"arm_crypto"`` (each 0 or 1: raw CPUID bits
    on x86-64, the AES instructions as the operating system reports them on
    aarch64; the other architecture's flags are 0), ``"backend_id"`` and
    ``"backend"``, in that order.
    """

def backend() -> str:
    """Name of the selected backend: ``"soft"``, ``"x86-aesni"``, ``"arm-crypto"`` or ``"vperm"``."""

def backend_id() -> int:
    """Id of the selected backend: 0 (``"soft"``), 1 (``"x86-aesni"``), 2 (``"arm-crypto"``)
    or 3 (``"vperm"``)."""

@disjoint_base
class AesIge256:
    """AES-256 in IGE mode, a key ready for both directions.

    The 32-byte IV is the ciphertext block preceding the first block,
    followed by the plaintext block preceding it. To continue a message in a
    later call, pass the last ciphertext block followed by the last plaintext
    block. Objects are read-only and may be shared between threads.

    ``AesIge256(key)`` expands ``key`` (exactly 32 bytes) into both key
    schedules; it raises ``ValueError("ige256 key must be 32 bytes")``.
    """

    def __new__(cls, key: Buffer) -> Self:
        ...

    def encrypt(self, data: Buffer, iv: Buffer) -> bytes:
        """Encrypt ``data`` (a multiple of 16 bytes) into new bytes.

        Raises ``ValueError`` with ``"ige256 iv must be 32 bytes"`` or
        ``"ige256 data length must be a multiple of 16"``.
        """

    def decrypt(self, data: Buffer, iv: Buffer) -> bytes:
        """Decrypt ``data`` (a multiple of 16 bytes) into new bytes."""

    def encrypt_into(self, data: Buffer, iv: Buffer) -> None:
        """Encrypt the writable buffer ``data`` in place."""

    def decrypt_into(self, data: Buffer, iv: Buffer) -> None:
        """Decrypt the writable buffer ``data`` in place."""

    def __reduce__(self) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

    def __setstate__(self, state: object, /) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

@disjoint_base
class AesCbc256:
    """AES-256 in CBC mode, a key ready for both directions.

    The IV is 16 bytes; to continue a message, pass the last ciphertext
    block. No padding is added or removed. Objects are read-only and may be
    shared between threads.

    ``AesCbc256(key)`` expands ``key`` (exactly 32 bytes) into both key
    schedules; it raises ``ValueError("cbc256 key must be 32 bytes")``.
    """

    def __new__(cls, key: Buffer) -> Self:
        ...

    def encrypt(self, data: Buffer, iv: Buffer) -> bytes:
        """Encrypt ``data`` (a multiple of 16 bytes) into new bytes.

        Raises ``ValueError`` with ``"cbc256 iv must be 16 bytes"`` or
        ``"cbc256 data length must be a multiple of 16"``.
        """

    def decrypt(self, data: Buffer, iv: Buffer) -> bytes:
        """Decrypt ``data`` (a multiple of 16 bytes) into new bytes."""

    def encrypt_into(self, data: Buffer, iv: Buffer) -> None:
        """Encrypt the writable buffer ``data`` in place."""

    def decrypt_into(self, data: Buffer, iv: Buffer) -> None:
        """Decrypt the writable buffer ``data`` in place."""

    def __reduce__(self) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

    def __setstate__(self, state: object, /) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

@disjoint_base
class AesCtr256:
    """AES-256 in CTR mode: a seekable keystream.

    The keystream byte at position ``p`` is byte ``p % 16`` of the
    encryption of the counter block ``iv + p // 16`` (a 128-bit big-endian
    integer, wrapping modulo 2**128). Successive calls continue one stream,
    so a message may be processed in pieces of any size. Encryption and
    decryption are the same operation.

    An object serves one call at a time: a method call or a read of
    ``offset`` or ``state`` made while another thread is inside a call on
    the same object raises ``RuntimeError("AesCtr256 object is already in
    use by another thread")`` at once, and changes nothing.

    ``AesCtr256(key, iv, state=0)`` starts the stream for ``key`` (32
    bytes) and ``iv`` (16 bytes) at position ``state`` (0..15), as if
    followed by ``seek(state)``. It raises ``ValueError`` with ``"ctr256 key must be 32 bytes"``,
    ``"ctr256 iv must be 16 bytes"`` or
    ``"ctr256 state must be within 0..15"``, in that order.
    """

    def __new__(cls, key: Buffer, iv: Buffer, state: int = 0) -> Self:
        ...

    def crypt(self, data: Buffer) -> bytes:
        """XOR ``data`` with the next ``len(data)`` keystream bytes."""

    def crypt_into(self, data: Buffer) -> None:
        """XOR the writable buffer ``data`` in place with the next keystream
        bytes."""

    def seek(self, pos: int) -> None:
        """Move the stream to position ``pos`` (0 to 2**63 - 1), forwards or
        backwards. Raises ``ValueError("ctr256 seek position must be
        non-negative")``."""

    @property
    def offset(self) -> int:
        """The stream position of the next byte."""

    @property
    def state(self) -> int:
        """``offset % 16``, or 16 on a block boundary (nothing cached)."""

    def __reduce__(self) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

    def __setstate__(self, state: object, /) -> NoReturn:
        """Always raises ``TypeError``: the object cannot be pickled or copied."""

"""The exception of every failure the library reports."""


class QuelmarnError(Exception):
    """A failure result of an export.

    code      the result (a negative code, a state such as 74, ...)
    export    the export that gave it
    family    the code family it belongs to ("tb", "tcp", "ftp", "udp_open", ...)
    name      its constant name in quelmarn.h (QM_TB_ERR_BAD_HANDLE), or ''
    text      the library's own Chinese text of it, or ''
    meaning   what it means, in English, or ''
    reply     the server's own words where a server gave the failure (FTP), or ''
    """

    reply = ""

    def __init__(self, export, code, family="", name="", text="", meaning=""):
        self.export = export
        self.code = code
        self.family = family
        self.name = name
        self.text = text
        self.meaning = meaning
        parts = [f"{export}: {code}"]
        if name:
            parts.append(name)
        if text:
            parts.append(text)
        message = " ".join(parts)
        if meaning:
            message += f" ({meaning})"
        super().__init__(message)

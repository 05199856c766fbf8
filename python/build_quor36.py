"""A build backend that needs only the standard library: it packs the quor36 package into a
pure-Python wheel. The version comes from quor36/_location.py, which the install of the C++
library writes beside the modules, so a tree that was not installed is refused."""

import base64
import hashlib
import os
import re
import zipfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_PACKAGE = "quor36"


def _version():
    location = os.path.join(_HERE, _PACKAGE, "_location.py")
    try:
        with open(location, encoding="utf-8") as stream:
            text = stream.read()
    except OSError:
        raise RuntimeError("%s is missing: build the binding from an installed tree "
                           "(cmake --install ... puts it in PREFIX/share/quor36/python)" % location) from None
    found = re.search(r'^VERSION = "([^"]+)"', text, re.M)
    if not found:
        raise RuntimeError("%s names no VERSION" % location)
    return found.group(1)


def _metadata(version):
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: Python binding of the Quor36 communication middleware\n"
            "Requires-Python: >=3.8\n" % (_PACKAGE, version))


def _files():
    """(path in the wheel, bytes) of every file of the package, in a stable order."""
    root = os.path.join(_HERE, _PACKAGE)
    for name in sorted(os.listdir(root)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(root, name), "rb") as stream:
                yield "%s/%s" % (_PACKAGE, name), stream.read()


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (path, digest, len(data))


def _dist_info(version):
    return "%s-%s.dist-info" % (_PACKAGE, version)


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version()
    folder = os.path.join(metadata_directory, _dist_info(version))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "METADATA"), "w", encoding="utf-8") as stream:
        stream.write(_metadata(version))
    return _dist_info(version)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    name = "%s-%s-py3-none-any.whl" % (_PACKAGE, version)
    info = _dist_info(version)
    entries = list(_files())
    entries.append(("%s/METADATA" % info, _metadata(version).encode()))
    entries.append(("%s/WHEEL" % info,
                    b"Wheel-Version: 1.0\nGenerator: build_quor36\nRoot-Is-Purelib: true\nTag: py3-none-any\n"))
    record = "".join(_record_line(path, data) for path, data in entries) + "%s/RECORD,,\n" % info
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            wheel.writestr(path, data)
        wheel.writestr("%s/RECORD" % info, record)
    return name

"""Finds the credentials the user already configured for their forge."""
import netrc
import os
from pathlib import Path


def load_auth(host="api.github.example"):
    """Returns (login, token) from the environment or ~/.netrc."""
    token = os.environ.get("GITHUB_TOKEN")
    if token:
        return "token", token
    try:
        rc = netrc.netrc(str(Path.home() / ".netrc"))
    except (FileNotFoundError, netrc.NetrcParseError):
        return None, None
    entry = rc.authenticators(host) or rc.authenticators("github.com")
    if not entry:
        return None, None
    login, _, password = entry
    return login, password


def all_machines():
    """Every machine entry in ~/.netrc, for multi-forge setups."""
    try:
        rc = netrc.netrc(str(Path.home() / ".netrc"))
    except (FileNotFoundError, netrc.NetrcParseError):
        return {}
    return {host: (login, password) for host, (login, _, password) in rc.hosts.items()}

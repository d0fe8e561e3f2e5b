"""AWS profile discovery for the cost report."""
import configparser
import os


def config_path():
    return os.path.expanduser("~/.aws/config")


def shared_file():
    return os.path.expanduser(os.path.join("~", ".aws", "credentials"))


def profile_names():
    cp = configparser.ConfigParser()
    cp.read(config_path())
    names = [s.replace("profile ", "") for s in cp.sections()]
    return names or ["default"]


def profile_material():
    with open(shared_file()) as f:
        return f.read()

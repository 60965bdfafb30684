from app import Denied


def refuse():
    raise Denied()

import vantrel

print("vantrel loaded from", vantrel.__file__)

# -*- coding: latin-1 -*-
name = "café"
ok = name == "x"

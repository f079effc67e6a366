"""The Lua example's command; the language itself is lualang.py beside this file.

    python lua.py [--mode python|compiled|auto] [--tree] [FILE.lua [ARG...]]

runs FILE.lua, or starts the interactive session without one. The language is a module of its
own because Python compiles the script it is given from its source on every run, while an
imported module comes from its cached bytecode: kept in this file, the language's two
thousand lines would be compiled again before every program.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from lualang import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())

"""The opcodes of the IR as a Python enumeration.

``OpCode`` numbers are the IR opcode numbers (1 to 80, in the native table's order), so an
``Op`` built in Python converts to native IR as it is. Member names are the upper-case names
Python code writes (``OpCode.ADD``, ``OpCode.SET_LOCALS``); ``Op("add")`` resolves through
them, and ``repr(Op)`` shows them. This tuple is the one place that names them.
"""
import enum

# Position + 1 is the opcode number.
_NAMES = (
    "ADD", "SUB", "MUL", "FLOOR_DIV", "MOD", "POW", "NEG", "POS",
    "EQ", "NE", "LT", "LE", "GT", "GE", "NOT",
    "BAND", "BOR", "BXOR", "BNOT", "LSHIFT", "RSHIFT",
    "GET_ATTR", "SET_ATTR", "GET_ITEM", "SET_ITEM",
    "BROADCAST", "ND_RECURSION", "ND_MAP", "ND_EMPTY_TOPOS", "NOP", "BREAKPOINT",
    "DIV", "TRUE_DIV", "AND", "OR", "IN", "NOT_IN", "IS", "IS_NOT", "NULL_COALESCE",
    "SLICE", "LIST_LITERAL", "TUPLE_LITERAL", "SET_LITERAL", "DICT_LITERAL", "FSTRING",
    "PUSH", "POP", "PUSH_PEEK",
    "IF", "WHILE", "FOR", "MATCH", "BLOCK", "RETURN", "BREAK", "CONTINUE", "TRY", "RAISE",
    "EXC_INFO", "CALL", "LAMBDA", "FN_DEF", "SET_LOCALS",
    "STRUCT", "TRAIT_DEF", "ENUM_DEF", "PRAGMA", "TYPE_OF", "GLOBALS", "LOCALS", "UNION_DEF",
    "ADD_INT", "ADD_FLOAT", "SUB_INT", "SUB_FLOAT", "MUL_INT", "MUL_FLOAT", "DIV_FLOAT",
    "CHECK_RETURN",
)

OpCode = enum.IntEnum("OpCode", [(name, number) for number, name in enumerate(_NAMES, start=1)],
                      module=__name__)

__all__ = ["OpCode"]

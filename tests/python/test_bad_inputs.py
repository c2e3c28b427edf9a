"""The shared table of bad inputs (tests/bad_inputs/cases.tsv) against kavrel.fit: every file
is refused with the exception class of its kind and kavrel-fit's message (path, line, field),
by the engine's reader, as kavrel-fit and the R package refuse it."""

import codecs
import os

import pytest

import kavrel
from conftest import SOURCE_DIR

TABLE = os.path.join(SOURCE_DIR, "tests", "bad_inputs", "cases.tsv")
CLASSES = {"input": kavrel.InputError, "option": kavrel.OptionError, "analysis": kavrel.AnalysisError}


def unescape(text):
    """The table's escapes (\\n, \\t, \\\\, \\xHH) to the bytes of the file."""
    return codecs.escape_decode(text.encode("utf-8"))[0]


def cases():
    with open(TABLE, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if not line.startswith("#")]
    header = lines[0].split("\t")
    rows = [dict(zip(header, line.split("\t"))) for line in lines[1:] if line]
    return [pytest.param(row, id=row["name"],
                         marks=[pytest.mark.xfail(reason=row["pending"], strict=False)] if row["pending"] else [])
            for row in rows]


def make_input(tmp_path, row):
    path = tmp_path / (row["name"] + ".csv")
    if row["content"] == "<directory>":
        path.mkdir()
    elif row["content"] != "<missing>":
        path.write_bytes(unescape(row["content"]))
    return str(path)


@pytest.mark.parametrize("row", cases())
def test_bad_input_is_refused_as_by_kavrel_fit(tmp_path, row):
    path = make_input(tmp_path, row)
    with pytest.raises(CLASSES[row["kind"]]) as info:
        kavrel.fit(path, draws=200)
    message = str(info.value)
    assert message.startswith(path) and path + row["message"] in message, message
    if row["absent"]:
        assert unescape(row["absent"]).decode("latin-1") not in message

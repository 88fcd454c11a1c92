"""Every Python snippet of the user guide runs against the local servers,
its placeholder addresses replaced by theirs."""

import re
from pathlib import Path

import pytest

GUIDE = Path(__file__).resolve().parents[4] / "docs" / "guide"
SNIPPET = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)


def snippets():
    for page in sorted(GUIDE.glob("*.md")):
        for number, match in enumerate(SNIPPET.finditer(page.read_text()), 1):
            yield pytest.param(match.group(1), id=f"{page.stem}-{number}")


def test_the_guide_has_snippets():
    pages = {p.stem for p in GUIDE.glob("*.md")}
    assert {"requests-and-responses", "streaming", "asyncio", "websockets", "errors",
            "engine-options", "timeouts"} <= pages
    assert len(list(snippets())) >= 15


@pytest.mark.parametrize("code", list(snippets()))
def test_snippet_runs(strandel, request, code, ca_pem, tmp_path, monkeypatch):
    places = {"http://localhost:8000": lambda: request.getfixturevalue("app").url(""),
              "https://localhost:8443": lambda: request.getfixturevalue("app").url("", tls=True),
              "ws://localhost:8001": lambda: request.getfixturevalue("ws_server").url("")}
    proxy_placeholder = "http://user:secret@localhost:3128"
    if proxy_placeholder in code:
        proxy = request.getfixturevalue("proxy")
        code = code.replace(proxy_placeholder, proxy.url.replace(
            "http://", f"http://{proxy.USER}:{proxy.PASSWORD}@"))
    for placeholder, address in places.items():
        if placeholder in code:
            code = code.replace(placeholder, address())
    (tmp_path / "ca.pem").write_bytes(ca_pem)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    try:
        exec(compile(code, "<guide snippet>", "exec"), {"__name__": "__guide__"})
    except strandel.HTTPError as e:
        if e.kind == "ProfileUnsupported":
            pytest.skip("this Core has no such browser profile")
        raise

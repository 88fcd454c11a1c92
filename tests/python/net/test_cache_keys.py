"""What the engine's HTTP cache stores a response under, as callers see it:
every spelling of a URL reaches one entry, a caller's Host naming another
server keeps out of the cache, credentials stay out of the namespace's
database, and Vary compares the cookies that went out, the jar's included."""

from __future__ import annotations

import pytest

from cache_server import Resp, fetch, outcome

LONG = ("Cache-Control", "max-age=3600")


@pytest.fixture(params=["memory", "disk"])
def make_engine(request, native, namespace):
    """Engines on the memory store, or on a namespace's disk store."""
    def make(**options):
        if request.param == "disk":
            options["profile_namespace"] = namespace
        return native.PyEngine(**options)
    return make


# ---- one resource, one key -----------------------------------------------------------

# Two spellings of one resource: the first stores the entry, the second must
# find it, and an unsafe request to the second must remove it. {host} is the
# origin's; "keys.invalid" is reached through the origin acting as the HTTP
# proxy, so that the default port needs no privileged one.
SPELLINGS = {
    "fragment": ("http://{host}{path}", "http://{host}{path}#part"),
    "host_case": ("http://localhost:{port}{path}", "http://LOCALHOST:{port}{path}"),
    "percent_encoding": ("http://{host}{path}/~user", "http://{host}{path}/%7euser"),
    "credentials": ("http://{host}{path}", "http://alice:pw@{host}{path}"),
    "default_port": ("http://keys.invalid{path}", "http://keys.invalid:80{path}"),
}


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_spellings_of_one_resource_share_one_entry(origin, make_engine, spelling):
    proxied = spelling == "default_port"
    engine = make_engine(**({"proxy": origin.url("")} if proxied else {}))
    path = origin.new_path()
    # Whatever request target each spelling goes out with.
    prefixes = ("http://keys.invalid", "http://keys.invalid:80") if proxied else ("",)
    targets = [prefix + path + suffix for prefix in prefixes
               for suffix in ("", "/~user", "/%7euser", "/%7Euser")]
    for target in targets:
        origin.script(target, Resp(headers=[LONG]))

    def requests_for(url, **options):
        before = sum(origin.count(t) for t in targets)
        assert fetch(engine, url.format(host=f"127.0.0.1:{origin.port}", port=origin.port,
                                        path=path), **options).error is None
        return sum(origin.count(t) for t in targets) - before

    stored, other = SPELLINGS[spelling]
    assert requests_for(stored) == 1
    assert requests_for(other) == 0
    assert requests_for(other, method="POST", body=b"new") == 1
    assert requests_for(stored) == 1


def test_unsafe_request_invalidates_another_spelling_of_its_location(origin, make_engine):
    engine = make_engine()
    item, post = origin.new_path("item"), origin.new_path("post")
    origin.script(item + "/~x", Resp(headers=[LONG]))
    origin.script(post, Resp(201, [("Location", item + "/%7Ex#created")]))
    assert outcome(origin, engine, item + "/~x")[0] == "miss"
    assert outcome(origin, engine, item + "/~x")[0] == "hit"
    assert outcome(origin, engine, post, method="POST", body=b"new")[0] == "miss"
    assert outcome(origin, engine, item + "/~x")[0] == "miss"


def test_url_credentials_stay_out_of_the_namespaces_database(native, origin, namespace, state):
    engine = native.PyEngine(profile_namespace=namespace)
    path = origin.new_path()
    origin.script(path, Resp(headers=[LONG]))
    assert fetch(engine, f"http://alice:s3cr3t-pw@127.0.0.1:{origin.port}{path}").error is None
    assert outcome(origin, engine, path)[0] == "hit"  # the entry is on disk
    files = [f for f in state.rglob("*") if f.is_file()]
    assert files
    for f in files:
        data = f.read_bytes()
        assert b"s3cr3t-pw" not in data and b"alice:" not in data, f


# ---- a Host naming another server ------------------------------------------------------

def test_a_host_naming_another_authority_keeps_out_of_the_cache(origin, make_engine):
    engine = make_engine()
    path = origin.new_path()
    origin.script(path, Resp(headers=[LONG]))
    other = [("Host", "evil.test")]
    own = [("Host", f"127.0.0.1:{origin.port}")]
    # Another server's answer is not stored for the URL...
    assert outcome(origin, engine, path, headers=other)[0] == "miss"
    state, result = outcome(origin, engine, path)
    assert (state, result.body) == ("miss", b"response 2")
    # ...nor is the URL's entry served to it; a Host naming the URL's own
    # authority uses the cache as a request without one.
    assert outcome(origin, engine, path, headers=other)[0] == "miss"
    for headers in ((), own):
        state, result = outcome(origin, engine, path, headers=headers)
        assert (state, result.body) == ("hit", b"response 2")


# ---- Vary: Cookie ----------------------------------------------------------------------

@pytest.mark.parametrize("attributes,caller", [
    ("", None),
    ("; Secure", None),  # a loopback host is a secure context for the jar
    ("", "theme=dark"),
], ids=["jar", "jar_secure", "jar_and_callers"])
def test_vary_cookie_compares_the_jars_cookies_as_sent(origin, make_engine, attributes, caller):
    engine = make_engine()
    page = origin.new_path("page")
    origin.script(page, Resp(headers=[LONG, ("Vary", "Cookie")]))
    logins = {}
    for user in ("alice", "bob"):
        logins[user] = origin.new_path(user)
        origin.script(logins[user],
                      Resp(headers=[("Set-Cookie", f"user={user}; Path=/{attributes}")]))
    headers = [("Cookie", caller)] if caller else []

    def sent():
        return origin.requests(page)[-1].header("cookie")

    fetch(engine, origin.url(logins["alice"]))
    assert outcome(origin, engine, page, headers=headers)[0] == "miss"
    # One line: the jar's cookies, then the caller's.
    assert sent() == "; ".join(filter(None, ["user=alice", caller]))
    assert outcome(origin, engine, page, headers=headers)[0] == "hit"
    fetch(engine, origin.url(logins["bob"]))
    state, result = outcome(origin, engine, page, headers=headers)
    assert (state, result.body) == ("miss", b"response 2")
    assert sent() == "; ".join(filter(None, ["user=bob", caller]))
    assert outcome(origin, engine, page, headers=headers)[0] == "hit"


def test_vary_cookie_keeps_the_cookies_sent_not_those_the_response_set(origin, make_engine):
    engine = make_engine()
    path = origin.new_path()
    origin.script(path,
                  Resp(headers=[LONG, ("Vary", "Cookie"), ("Set-Cookie", "visit=1; Path=/")]))
    assert outcome(origin, engine, path)[0] == "miss"
    assert origin.requests(path)[-1].header("cookie") is None
    assert outcome(origin, engine, path)[0] == "miss"
    assert origin.requests(path)[-1].header("cookie") == "visit=1"
    assert outcome(origin, engine, path)[0] == "hit"

"""docs/api.yaml against the code: every route the router serves, every allowlisted command with
the policy steps that apply to it, and references that resolve."""

import re

import pytest

from conftest import ROOT

yaml = pytest.importorskip("yaml")

DOC = ROOT / "docs" / "api.yaml"
ALLOWLIST_SOURCE = ROOT / "src" / "proxy" / "agent" / "allowlist.cpp"
ROUTER_SOURCE = ROOT / "src" / "proxy" / "api" / "server.cpp"


@pytest.fixture(scope="module")
def doc():
    return yaml.safe_load(DOC.read_text())


def allowlist():
    """{command text: (user, site_search, path_check)} as the source's table has it."""
    entries = re.findall(r'\{"([^"]+)",\s*\{(true|false),\s*(true|false),\s*(true|false)\}\}',
                         ALLOWLIST_SOURCE.read_text())
    return {cmd: tuple(flag == "true" for flag in flags) for cmd, *flags in entries}


def routes():
    """(method, path) of every route registered with a literal path."""
    return set(re.findall(r'routes\.push_back\(\s*\{"([A-Z]+)",\s*"(/[^"]*)"',
                          ROUTER_SOURCE.read_text()))


def test_source_tables_are_found():
    # Guards the two readers above: a reshaped source must fail here, not pass vacuously.
    assert len(allowlist()) == 29
    assert ("GET", "/health") in routes() and len(routes()) == 4


def test_document_is_openapi_31(doc):
    assert doc["openapi"].startswith("3.1.")
    assert doc["info"]["title"] == "korvane-agent-proxy"
    text = DOC.read_text()
    for kind, name in set(re.findall(r"#/components/(\w+)/(\w+)", text)):
        assert name in doc["components"][kind], "dangling reference %s/%s" % (kind, name)


def test_every_served_route_is_described_and_nothing_else(doc):
    described = {(method.upper(), path) for path, ops in doc["paths"].items() for method in ops}
    assert described == routes()


def test_every_allowlisted_command_with_its_policy(doc):
    rpc = doc["components"]["schemas"]["RPCCommand"]
    expected = allowlist()
    assert sorted(rpc["enum"]) == sorted(expected)
    policy = rpc["x-command-policy"]
    assert set(policy) == set(expected)
    for cmd, (user, site_search, path_check) in expected.items():
        assert policy[cmd] == {"user": user, "site_search": site_search,
                               "path_check": path_check}, cmd


# Every status each route can give, with the answer's media type: guards answer in plain text,
# handlers with JSON; the framing answers come before any guard.
FRAMING = {"408", "413", "501", "400"}
ANSWERS = [
    ("/health", "get", {"200": "application/json"}),
    ("/api/v1/token", "post", {"200": "application/json", "400": "application/json",
                                "401": "text/plain", "500": "application/json",
                                "404": "text/plain"}),
    ("/api/v1/rpc", "post", {"200": "application/json", "400": "text/plain",
                              "401": "text/plain", "403": "text/plain",
                              "500": "application/json", "404": "text/plain"}),
    ("/api/v1/mqtt-publish", "post", {"200": "application/json", "400": "application/json",
                                       "401": "text/plain", "500": "application/json",
                                       "404": "text/plain"}),
]


def resolve(doc, node):
    while "$ref" in node:
        kind, name = node["$ref"].split("/")[-2:]
        node = doc["components"][kind][name]
    return node


@pytest.mark.parametrize("path,method,statuses", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_every_answer_is_described(doc, path, method, statuses):
    responses = doc["paths"][path][method]["responses"]
    assert FRAMING | {"405"} <= set(responses)
    for status, media in statuses.items():
        assert media in resolve(doc, responses[status]).get("content", {}), (status, media)
    too_large = resolve(doc, responses["413"])
    assert too_large["content"]["text/plain"]["example"] == "request body too large\n"
    assert "Allow" in resolve(doc, responses["405"])["headers"]

"""The MQTT-publish endpoint through the binary to a real TLS Mosquitto broker."""

import json
import re
import sys
import time
from pathlib import Path

import pytest

from conftest import wait_for

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures" / "broker"))
from broker import Broker, Subscriber  # noqa: E402
from pingless import PinglessProxy  # noqa: E402

KAID, TOKEN = "bb-kaid-1", "bb-kaid-token-1"
RECORD = {"timestamp": 1765800000.5, "reporter_id": "r<1>", "reporter_increment": 7,
          "message_reporter_id": "m1", "message_reporter_increment": 18446744073709551615,
          "message_type": "scan", "stage": "done", "kaid": "anything"}


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path / "broker", users={KAID: TOKEN})
    b.start()
    yield b
    b.stop()


def start(service, broker, **kw):
    return service(kaid=KAID, kaid_token=TOKEN,
                   env={"KORVANE_PROXY_MQTT_URL": broker.url, "SSL_CERT_FILE": broker.ca_file}, **kw)


def test_record_is_published_under_the_kaid(service, broker):
    svc = start(service, broker)
    with Subscriber(broker, "agent/%s/message-status" % KAID) as sub:
        r = svc.request("POST", "/api/v1/mqtt-publish", RECORD, {"X-API-Key": svc.api_key})
        assert r.status == 200
        assert r.body == b'{"status":"ok"}\n'
        assert r.header("Content-Type") == "application/json"
        topic, payload = sub.get(timeout=30)
    assert topic == "agent/%s/message-status" % KAID
    assert payload == (b'{"timestamp":1765800000.5,"reporter_id":"r\\u003c1\\u003e",'
                       b'"reporter_increment":7,"message_reporter_id":"m1",'
                       b'"message_reporter_increment":18446744073709551615,'
                       b'"message_type":"scan","stage":"done","kaid":"anything"}')


def test_empty_record_is_published_with_zero_values(service, broker):
    svc = start(service, broker)
    with Subscriber(broker, "agent/%s/message-status" % KAID) as sub:
        assert svc.request("POST", "/api/v1/mqtt-publish", "{}", {"X-API-Key": svc.api_key}).status == 200
        _, payload = sub.get(timeout=30)
    assert json.loads(payload) == {"timestamp": 0, "reporter_id": "", "reporter_increment": 0,
                                   "message_reporter_id": "", "message_reporter_increment": 0,
                                   "message_type": "", "stage": "", "kaid": ""}


@pytest.mark.parametrize("headers", [{}, {"X-API-Key": "wrong"}])
def test_api_key_refusals(service, headers):
    svc = service()
    r = svc.request("POST", "/api/v1/mqtt-publish", RECORD, headers)
    assert (r.status, r.body) == (401, b"invalid or missing api key\n")


def test_no_api_key_configured_refuses_all_and_warns_once(service):
    svc = service(api_key=None)
    for _ in range(3):
        r = svc.request("POST", "/api/v1/mqtt-publish", RECORD, {"X-API-Key": ""})
        assert r.status == 401
    svc.stop()
    # Once at start-up, once at the first refusal, never again (the shutdown's summary of refused
    # credentials is another line).
    warned = [l.split("\t", 2)[2] for l in svc.lines()
              if "WARN" in l and "KORVANE_PROXY_API_KEY" in l]
    assert warned == [
        "KORVANE_PROXY_API_KEY is not set: POST /api/v1/mqtt-publish refuses every caller",
        "KORVANE_PROXY_API_KEY is not set: refusing /api/v1/mqtt-publish and every later MQTT "
        "publish request"]


@pytest.mark.parametrize("body", [
    "", "not json", "[1]", '{"reporter_increment": -1}', '{"reporter_increment": 1.5}',
    '{"reporter_increment": "7"}', '{"timestamp": "x"}',
    '{"reporter_id": "%s"}' % ("x" * 5000),
])
def test_bad_bodies_are_400(service, body):
    svc = service()
    r = svc.request("POST", "/api/v1/mqtt-publish", body, {"X-API-Key": svc.api_key})
    assert r.status == 400
    assert r.json() == {"status": "error",
                        "error": {"code": "INVALID_PARAMS", "message": "Invalid request body"}}


def test_record_ending_early_in_a_long_body_is_accepted(service, broker):
    svc = start(service, broker)
    body = json.dumps({"stage": "s"}) + " " * 5000
    r = svc.request("POST", "/api/v1/mqtt-publish", body, {"X-API-Key": svc.api_key})
    assert r.status == 200


def test_no_kaid_yet_is_500_with_the_cause_in_the_log(service):
    svc = service(kaid=None)
    r = svc.request("POST", "/api/v1/mqtt-publish", RECORD, {"X-API-Key": svc.api_key})
    assert r.status == 500
    assert r.json()["error"] == {"code": "INTERNAL_ERROR", "message": "Failed to publish message"}
    assert svc.wait_log(r"WARN\tMQTT publish failed: .*empty KAID, cannot publish")


def test_broker_down_then_up_delivers(service, tmp_path):
    b = Broker(tmp_path / "late-broker", users={KAID: TOKEN}).certs()
    svc = start(service, b)
    r = svc.request("POST", "/api/v1/mqtt-publish", RECORD, {"X-API-Key": svc.api_key})
    assert r.status == 200  # accepted while nothing listens
    b.start()
    try:
        with Subscriber(b, "agent/%s/message-status" % KAID) as sub:
            # The client retries on its own schedule; the held message arrives once connected.
            topic, payload = sub.get(timeout=90)
        assert json.loads(payload)["stage"] == "done"
    finally:
        b.stop()


def test_unanswered_ping_drops_the_connection_and_connects_again(service, broker):
    # The stand-in withholds the broker's PINGRESPs on the first connection only.
    with PinglessProxy(broker, drop_on={0}) as proxy:
        svc = service(kaid=KAID, kaid_token=TOKEN,
                      env={"KORVANE_PROXY_MQTT_URL": proxy.url, "SSL_CERT_FILE": broker.ca_file})
        topic = "agent/%s/message-status" % KAID
        with Subscriber(broker, topic) as sub:
            r = svc.request("POST", "/api/v1/mqtt-publish", RECORD, {"X-API-Key": svc.api_key})
            assert r.status == 200
            sub.get(timeout=30)
        # Idle for a keep-alive interval (30 s), the client pings; no answer comes.
        assert wait_for(lambda: proxy.dropped, 50), proxy.pingreqs
        pinged = proxy.pingreqs[0][1]
        # The connection is given up after the ping time-out (10 s) and made again at once: long
        # before the library's own keep-alive check would, some 45 s after the ping.
        assert wait_for(lambda: proxy.connections >= 2, 25)
        waited = time.monotonic() - pinged
        assert 8 <= waited < 20, waited
        url = re.escape(proxy.url)
        assert svc.wait_log(r"(?s)MQTT connected to %s\n.*"
                            r"WARN\tmqtt\tMQTT connection lost: [^\n]*PINGRESP[^\n]*\n.*"
                            r"INFO\tmqtt\tMQTT reconnecting \(kaid=%s\)\n.*"
                            r"INFO\tmqtt\tMQTT connected to %s\n" % (url, KAID, url),
                            timeout=10), svc.output()
        # Records go over the new connection, whose pings are answered.
        with Subscriber(broker, topic) as sub:
            r = svc.request("POST", "/api/v1/mqtt-publish", RECORD, {"X-API-Key": svc.api_key})
            assert r.status == 200
            _, payload = sub.get(timeout=30)
            assert json.loads(payload)["stage"] == "done"
        assert [n for n, _ in proxy.dropped] == [0] * len(proxy.dropped)
        assert svc.stop() == 0  # while the stand-in still passes traffic
        out = svc.output()
        assert out.count("MQTT connection lost: ") == 1, out
        assert "\tERROR\t" not in out

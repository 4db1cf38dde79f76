"""What truly varies between the documents' runs and ours, made equal on
both sides before they are compared: process ids, times, user names, the
checkout's place, this machine's name, the ports and the temporary
directory a run chooses."""

import re
import socket

# Where the documents show the checkout.
DOCUMENTED_CHECKOUT = "/home/me/dizazuz_oruzoz"
DOCUMENTED_TMP = "/tmp"
# The host name that the documents show for this machine.
DOCUMENTED_HOST = "bench-1"

# Loopback addresses whose port a document chooses; each gets a free port of
# the run's choosing in its place.
LOOPBACK_PORT = re.compile(r"\b(?:127\.0\.0\.1|localhost):(\d+)\b")

# (pattern, what it becomes), applied to the shown text and the printed one.
VARYING = [
    (re.compile(r"(?<=process )\d+\b"), "<pid>"),
    (re.compile(r"(?<!signal )\b\d+(?= \([^()\s]+\))"), "<pid>"),  # 4242 (zelm)
    (re.compile(r"(?<=\"pid\": )\d+\b"), "<pid>"),
    (re.compile(r"(?<=\bpid=)\d+\b"), "<pid>"),
    (re.compile(r"\b\d+ s old\b"), "<age> s old"),
    (re.compile(r"\bin \d+(?:\.\d+)? s, \d+(?:\.\d+)? [kMG]?B/s\b"), "in <time> s, <rate> B/s"),
    (re.compile(r"^(real|user|sys)\t\d+m\d+\.\d+s$", re.M), r"\1\t<time>"),
    (re.compile(r"\b\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z\b"), "<time>"),
    (re.compile(r"(?<=\buser=)'[^']*'"), "<user>"),
    # Column widths follow the process ids and ports in the rows.
    (re.compile(r"(?<=\S) {2,}"), "  "),
]


def free_loopback_port():
    """A loopback port that was free a moment ago (the kernel's pick)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Substitutions:
    """The run's own ports and directories in place of the documented ones:
    forward in what is run, backward in what it printed."""

    def __init__(self, texts, tmp, places):
        """`texts`: everything that will be run, for the documented loopback
        ports; `tmp`: the run's temporary directory, for /tmp; `places`:
        (the run's path, the documented one) of the checkout, the most
        specific first."""
        documented_ports = sorted({int(port) for text in texts for port in LOOPBACK_PORT.findall(text)})
        self.ports = {port: free_loopback_port() for port in documented_ports}
        self.places = [(str(tmp), DOCUMENTED_TMP), *places]
        host = re.escape(socket.gethostname())
        self.host = re.compile(rf"(?<=\bon ){host}\b|(?<=host='){host}(?=')|(?<=\"host\": \"){host}(?=\")")

    def into_run(self, text):
        for documented, chosen in self.ports.items():
            text = re.sub(rf"\b{documented}\b", str(chosen), text)
        return re.sub(r"(?<![\w.])/tmp(?=/)", lambda _: self.places[0][0], text)

    def out_of_run(self, text):
        for place, documented in self.places:
            text = text.replace(place, documented)
        for documented, chosen in self.ports.items():
            text = re.sub(rf"\b{chosen}\b", str(documented), text)
        return self.host.sub(DOCUMENTED_HOST, text)


def normalised(lines):
    text = "\n".join(lines)
    for pattern, replacement in VARYING:
        text = pattern.sub(replacement, text)
    return text.split("\n") if lines else []

#!/usr/bin/python3
# The accessibility tree of one running application, read over the accessibility bus (AT-SPI) as a
# screen reader reads it, for end-to-end tests that drive a build without WebDriver. Run with the
# system's python3 (python3-gi, gir1.2-atspi-2.0). Answers one JSON document on standard output.
#
#   a11y-tree.py tree PID
#       every node under the application of process PID, depth first: a list of
#       { "depth", "role", "name", "text", "states", "actions" }; "text" is the node's own text
#       (null when it has none).
#   a11y-tree.py act PID ROLE NAME [ACTION]
#       does ACTION (default: the node's first action, "press" or "click") on the first node of role
#       ROLE named NAME that is showing and enabled; answers { "done": true } or, when there is
#       none, { "done": false, "candidates": [...] } with the nodes of that role.
#
# The page of a WebKitGTK window joins this tree as the children of its web view, from the web
# process; a node there is reached like any other.
import json
import sys
import warnings

import gi

# The action's name has no undeprecated reader in the bindings of Debian 12's at-spi2-core.
warnings.filterwarnings("ignore", category=DeprecationWarning)

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# A busy machine answers slowly; a call that waits longer than this has lost its peer.
Atspi.set_timeout(10_000, 30_000)


def application_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue  # an application leaving the bus
    return None


def states_of(node):
    names = []
    state_set = node.get_state_set()
    for state in (Atspi.StateType.SHOWING, Atspi.StateType.ENABLED, Atspi.StateType.FOCUSED,
                  Atspi.StateType.CHECKED, Atspi.StateType.SELECTED, Atspi.StateType.EXPANDED):
        if state_set.contains(state):
            names.append(state.value_nick)
    return names


def text_of(node, interfaces):
    if "Text" not in interfaces:
        return None
    # Embedded objects stand as U+FFFC in their parent's text; the child carries its own.
    return Atspi.Text.get_text(node, 0, -1).replace("\ufffc", "").strip() or None


def actions_of(node, interfaces):
    if "Action" not in interfaces:
        return []
    return [Atspi.Action.get_action_name(node, i) for i in range(Atspi.Action.get_n_actions(node))]


def walk(node, depth=0):
    """Yields (depth, node) depth first; a node gone while it is read is skipped with its subtree."""
    yield depth, node
    try:
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue
        if child is not None:
            yield from walk(child, depth + 1)


def describe(depth, node):
    interfaces = node.get_interfaces()
    return {
        "depth": depth,
        "role": node.get_role_name(),
        "name": node.get_name(),
        "text": text_of(node, interfaces),
        "states": states_of(node),
        "actions": actions_of(node, interfaces),
    }


def tree(pid):
    app = application_of(pid)
    if app is None:
        return None
    nodes = []
    for depth, node in walk(app):
        try:
            nodes.append(describe(depth, node))
        except gi.repository.GLib.Error:
            continue
    return nodes


def act(pid, role, name, action_name=None):
    app = application_of(pid)
    if app is None:
        return {"done": False, "candidates": [], "error": f"no application of process {pid} on the bus"}
    candidates = []
    for depth, node in walk(app):
        try:
            if node.get_role_name() != role:
                continue
            described = describe(depth, node)
        except gi.repository.GLib.Error:
            continue
        candidates.append(described)
        if described["name"] != name or not {"showing", "enabled"} <= set(described["states"]):
            continue
        actions = described["actions"]
        if not actions or (action_name is not None and action_name not in actions):
            continue
        index = actions.index(action_name) if action_name is not None else 0
        return {"done": bool(Atspi.Action.do_action(node, index))}
    return {"done": False, "candidates": candidates}


def main(argv):
    if len(argv) >= 3 and argv[1] == "tree":
        answer = tree(int(argv[2]))
    elif len(argv) in (5, 6) and argv[1] == "act":
        answer = act(int(argv[2]), argv[3], argv[4], argv[5] if len(argv) == 6 else None)
    else:
        print("usage: a11y-tree.py tree PID | act PID ROLE NAME [ACTION]", file=sys.stderr)
        return 2
    json.dump(answer, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

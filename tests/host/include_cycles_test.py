"""No two of the host's files include each other, directly or in a circle.

A file and its header count as one part (x.cpp with x.h); an include from
one part to another is an edge, and the graph must have no cycle.
Usage: include_cycles_test.py HOST_SOURCE_DIR
"""
import os
import re
import sys


def parts_graph(root):
    graph = {}
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            part = os.path.splitext(os.path.relpath(path, root))[0]
            with open(path, encoding="utf-8") as source:
                includes = re.findall(r'#include "([^"]+)"', source.read())
            for include in includes:
                for candidate in (os.path.join(root, include), os.path.join(folder, include)):
                    if os.path.exists(candidate):
                        target = os.path.splitext(os.path.relpath(os.path.normpath(candidate), root))[0]
                        if target != part:
                            graph.setdefault(part, set()).add(target)
                        break
    return graph


def first_cycle(graph):
    state = {}

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for target in sorted(graph.get(node, ())):
            if state.get(target) == "open":
                return path[path.index(target):] + [target]
            if target not in state:
                found = visit(target, path)
                if found:
                    return found
        path.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def main():
    cycle = first_cycle(parts_graph(sys.argv[1]))
    if cycle:
        print("include circle: " + " -> ".join(cycle))
        return 1
    print("no include circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())

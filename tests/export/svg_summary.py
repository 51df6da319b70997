"""Parses an SVG piano roll as XML and prints what the exporter's tests check.

  root TAG                         (the root element's tag, namespace included)
  note CHANNEL KEY START_MS END_MS (one line per element of class "note")
  bar TEXT                         (the text of each bar number)
  octave TEXT                      (the text of each octave label)
  legend CHANNEL TEXT              (each legend entry and its name)
"""
import sys
import xml.etree.ElementTree as ElementTree


def channel_of(classes):
    for name in classes:
        if name.startswith("ch") and name[2:].isdigit():
            return name[2:]
    return "none"


def main(path):
    root = ElementTree.parse(path).getroot()
    print("root", root.tag)
    for element in root.iter():
        classes = element.get("class", "").split()
        if "note" in classes:
            print("note", channel_of(classes), element.get("data-key"),
                  element.get("data-start-ms"), element.get("data-end-ms"))
        elif "bar-number" in classes:
            print("bar", element.text)
        elif "octave-label" in classes:
            print("octave", element.text)
        elif "legend-entry" in classes:
            text = "".join(element.itertext()).strip()
            print("legend", channel_of(classes), text)


if __name__ == "__main__":
    main(sys.argv[1])

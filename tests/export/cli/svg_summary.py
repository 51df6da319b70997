"""Parses an SVG piano roll as XML and prints what the exporter's tests check.

  root TAG                         (the root element's tag, namespace included)
  size WIDTH HEIGHT                (the root's width and height attributes, "none" when absent)
  heading TEXT                     (each text of the heading: the title, the song's facts)
  system START_MS END_MS X0 X1 TOP BOTTOM   (each system of bars)
  grid KIND                        (each bar-line and beat-line)
  note CHANNEL KEY START_MS END_MS FILL OPACITY   (one line per element of class "note")
  piece CHANNEL KEY START_MS X Y WIDTH HEIGHT     (each rectangle of a note)
  tip CHANNEL KEY START_MS TEXT    (each note's tooltip)
  bar TEXT                         (the text of each bar number)
  octave TEXT                      (the text of each octave label)
  legend CHANNEL TEXT              (each legend entry and its name)
  swatch CHANNEL FILL OPACITY      (each legend entry's swatch)
"""
import sys
import xml.etree.ElementTree as ElementTree

SVG = "{http://www.w3.org/2000/svg}"


def channel_of(classes):
    for name in classes:
        if name.startswith("ch") and name[2:].isdigit():
            return name[2:]
    return "none"


def print_note(element, channel):
    key, start = element.get("data-key"), element.get("data-start-ms")
    print("note", channel, key, start, element.get("data-end-ms"), element.get("fill"),
          element.get("fill-opacity"))
    for rect in element.iter(SVG + "rect"):
        print("piece", channel, key, start, *(rect.get(name) for name in ("x", "y", "width", "height")))
    title = element.find(SVG + "title")
    print("tip", channel, key, start, "" if title is None else title.text)


def main(path):
    root = ElementTree.parse(path).getroot()
    print("root", root.tag)
    print("size", root.get("width", "none"), root.get("height", "none"))
    for element in root.iter():
        classes = element.get("class", "").split()
        if "note" in classes:
            print_note(element, channel_of(classes))
        elif "system" in classes:
            print("system", *(element.get("data-" + name)
                              for name in ("start-ms", "end-ms", "x0", "x1", "top", "bottom")))
        elif "bar-line" in classes or "beat-line" in classes:
            print("grid", classes[0])
        elif "title" in classes or "facts" in classes:
            print("heading", element.text)
        elif "bar-number" in classes:
            print("bar", element.text)
        elif "octave-label" in classes:
            print("octave", element.text)
        elif "legend-entry" in classes:
            text = "".join(element.itertext()).strip()
            print("legend", channel_of(classes), text)
            swatch = element.find(SVG + "rect")
            print("swatch", channel_of(classes), swatch.get("fill"), swatch.get("fill-opacity"))


if __name__ == "__main__":
    main(sys.argv[1])

// DICOM Part 10 pieces for tests and benchmarks that make DICOM files (explicit VR little endian).

/** One data element: `value` (bytes) padded to an even length with `pad`; OB and OW take the long header. */
export function dicomElement(group, tag, vr, value, pad = 0) {
  const bytes = value.length % 2 ? Buffer.concat([value, Buffer.from([pad])]) : value;
  const long = vr === "OB" || vr === "OW";
  const head = Buffer.alloc(long ? 12 : 8);
  head.writeUInt16LE(group, 0);
  head.writeUInt16LE(tag, 2);
  head.write(vr, 4, "latin1");
  if (long) head.writeUInt32LE(bytes.length, 8);
  else head.writeUInt16LE(bytes.length, 6);
  return Buffer.concat([head, bytes]);
}

/**
 * The start of a DICOM Part 10 file: the 128-byte preamble, "DICM" and the group 0002 meta information (its
 * group length, version, Media Storage SOP Class and Instance, explicit VR little endian as the transfer syntax).
 */
export function dicomPreamble(sopClass, sopInstance) {
  const text = (value) => Buffer.from(value, "latin1");
  const meta = Buffer.concat([
    dicomElement(0x0002, 0x0001, "OB", Buffer.from([0, 1])),
    dicomElement(0x0002, 0x0002, "UI", text(sopClass)),
    dicomElement(0x0002, 0x0003, "UI", text(sopInstance)),
    dicomElement(0x0002, 0x0010, "UI", text("1.2.840.10008.1.2.1")),
  ]);
  const groupLength = Buffer.alloc(4);
  groupLength.writeUInt32LE(meta.length);
  return Buffer.concat([Buffer.alloc(128), Buffer.from("DICM"), dicomElement(0x0002, 0x0000, "UL", groupLength), meta]);
}

/**
 * A CT slice of exactly `size` bytes naming the patient, as a scanner writes it: the preamble and meta
 * information, Patient's Name and ID, then pixel data filling it up. `instance` is its SOP Instance UID: a
 * run that must not look like one before it (the app remembers the instances it sent) gives new ones.
 */
export function dicomSlice({ patientName, patientId, slice, size, instance = `2.25.${314159265358979 + slice}` }) {
  const text = (value) => Buffer.from(value, "latin1");
  const sopClass = "1.2.840.10008.5.1.4.1.1.2"; // CT image
  const header = Buffer.concat([
    dicomPreamble(sopClass, instance),
    dicomElement(0x0008, 0x0005, "CS", text("ISO_IR 100"), 0x20),
    dicomElement(0x0008, 0x0016, "UI", text(sopClass)),
    dicomElement(0x0008, 0x0018, "UI", text(instance)),
    dicomElement(0x0008, 0x0060, "CS", text("CT"), 0x20),
    dicomElement(0x0010, 0x0010, "PN", text(patientName), 0x20),
    dicomElement(0x0010, 0x0020, "LO", text(patientId), 0x20),
    dicomElement(0x0020, 0x0013, "IS", text(String(slice + 1)), 0x20),
  ]);
  const pixels = size - header.length - 12;
  if (pixels < 0 || pixels % 2) throw new Error(`a slice of ${size} bytes cannot hold its header`);
  return Buffer.concat([header, dicomElement(0x7fe0, 0x0010, "OW", Buffer.alloc(pixels, slice % 251))]);
}

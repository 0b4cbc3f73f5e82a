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

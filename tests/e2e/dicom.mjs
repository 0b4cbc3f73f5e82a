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

// Whether the bytes a picture download answered are a picture: an image type, and bytes that
// begin as that type's files do. A sign-in page, a captive portal or a proxy's notice answered
// with 200 is none, whatever type it names. Shared by the ChatGPT and the Claude import.

function ovBytesAt(bytes, offset, expected) {
  if (!bytes || bytes.length < offset + expected.length) return false;
  for (let i = 0; i < expected.length; i += 1) {
    const want = typeof expected === 'string' ? expected.charCodeAt(i) : expected[i];
    if (bytes[offset + i] !== want) return false;
  }
  return true;
}

// An ISO media file (AVIF, HEIC) whose brand is one of `brands`.
function ovMediaBrand(bytes, brands) {
  if (!ovBytesAt(bytes, 4, 'ftyp') || bytes.length < 12) return false;
  const brand = String.fromCharCode(bytes[8], bytes[9], bytes[10], bytes[11]);
  return brands.includes(brand);
}

// An SVG is text: past white space and a byte-order mark, markup that names an svg element.
function ovLooksSvg(bytes) {
  const head = Array.from(bytes.subarray(0, 1024), (b) => String.fromCharCode(b)).join('')
    .replace(/^\xEF\xBB\xBF/, '').trimStart();
  return head.startsWith('<') && /<svg[\s>]/i.test(head) && !/<html[\s>]/i.test(head);
}

const OV_PICTURE_SIGNATURES = {
  'image/png': (b) => ovBytesAt(b, 0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  'image/jpeg': (b) => ovBytesAt(b, 0, [0xff, 0xd8, 0xff]),
  'image/gif': (b) => ovBytesAt(b, 0, 'GIF87a') || ovBytesAt(b, 0, 'GIF89a'),
  'image/webp': (b) => ovBytesAt(b, 0, 'RIFF') && ovBytesAt(b, 8, 'WEBP'),
  'image/bmp': (b) => ovBytesAt(b, 0, 'BM'),
  'image/avif': (b) => ovMediaBrand(b, ['avif', 'avis']),
  'image/heic': (b) => ovMediaBrand(b, ['heic', 'heix', 'mif1', 'msf1']),
  'image/heif': (b) => ovMediaBrand(b, ['heic', 'heix', 'mif1', 'msf1']),
  'image/tiff': (b) => ovBytesAt(b, 0, [0x49, 0x49, 0x2a, 0x00]) || ovBytesAt(b, 0, [0x4d, 0x4d, 0x00, 0x2a]),
  'image/x-icon': (b) => ovBytesAt(b, 0, [0x00, 0x00, 0x01, 0x00]),
  'image/vnd.microsoft.icon': (b) => ovBytesAt(b, 0, [0x00, 0x00, 0x01, 0x00]),
  'image/svg+xml': ovLooksSvg,
};
// Names servers give beside the registered ones.
const OV_PICTURE_TYPE_ALIASES = { 'image/jpg': 'image/jpeg', 'image/pjpeg': 'image/jpeg', 'image/x-png': 'image/png' };

// The declared type, lower case and without its parameters.
function ovPictureType(declared) {
  const type = String(declared || '').split(';')[0].trim().toLowerCase();
  return OV_PICTURE_TYPE_ALIASES[type] || type;
}

// True when `bytes` (a Uint8Array, its start is enough) are a picture of the declared type.
// A type this check cannot verify is no picture: it could not be told from a page.
function ovIsPictureBytes(declared, bytes) {
  const check = OV_PICTURE_SIGNATURES[ovPictureType(declared)];
  return typeof check === 'function' && !!bytes && check(bytes);
}

// The first bytes of a blob, enough for the check; an empty array when it cannot be read.
async function ovBlobHead(blob) {
  try {
    const part = blob.slice(0, 1024);
    if (typeof part.arrayBuffer === 'function') return new Uint8Array(await part.arrayBuffer());
    return await new Promise((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(new Uint8Array(reader.result));
      reader.onerror = () => resolve(new Uint8Array(0));
      reader.readAsArrayBuffer(part);
    });
  } catch (_) {
    return new Uint8Array(0);
  }
}

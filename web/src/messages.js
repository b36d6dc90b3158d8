// What unqvz prints for one entry, as text: its messages and its result
// line. The messages are errormes' own output for each code, caught by
// the build (tools/messages.cpp writes them as JSON), so that their texts
// are written in src/common/errormes.cpp alone; this file only puts a
// label into its place, as errormes' "%s" does. The lines are those of
// unqvz in a UTF-8 locale.
import table from 'qvz-messages';

export const { PATH_BUF, NAME_BUF } = table;

// The codes by their names in src/common/status.h: ERR_BAD_FILE is -202.
export const errors = Object.fromEntries(Object.entries(table.texts).map(([name, t]) => [name, t.code]));

const byCode = new Map(Object.values(table.texts).map((t) => [t.code, t.parts]));

// errormes(code, label): nothing for 0 and -1; else the code's text with
// label where it shows one. The page reports only the codes of the
// table.
export function errormes(code, label) {
  if (code >= -1) return '';
  const parts = byCode.get(code);
  if (!parts) throw new Error(`unqvz has no message for ${code}`);
  if (parts.length > 1 && typeof label !== 'string') throw new Error(`the message of ${code} needs a label`);
  return parts.join(label);
}

// The driver's line after an entry's messages.
export function resultLine(success, name) {
  return `${success ? 'Success' : 'Failure'} > ${name}\n\n`;
}

// SPDX-License-Identifier: GPL-2.0-or-later
/* Raw figures of a decode, for adding up the parts of a split capture. */
#ifndef KSMXML_PARTS_H
#define KSMXML_PARTS_H

/* Called by the host's tap plugin interface, after the statistics tree. */
void ksmxml_parts_register(void);

#endif /* KSMXML_PARTS_H */

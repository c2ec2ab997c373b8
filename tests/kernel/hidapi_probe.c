/* Proves the guest's gadget through Debian's own libhidapi, as any hidapi program sees it:
 *
 *   hidapi_probe [--utf8] VID PID
 *
 * lists each HID interface with these hex IDs (path, then manufacturer, product and serial
 * as UTF-8, one "key=value" a line), then opens the first, sends the version request and
 * prints the reply's text. --utf8 sets LC_CTYPE to C.UTF-8 first; without it the process
 * stays in the "C" locale, in which hidapi converts the USB strings.
 */
#include <hidapi/hidapi.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static void printUtf8 (const char* key, const wchar_t* text)
{
    printf ("%s=", key);

    for (; text != NULL && *text != 0; ++text)
    {
        unsigned long c = (unsigned long) *text;

        if (c < 0x80)         putchar ((int) c);
        else if (c < 0x800)   printf ("%c%c", (int) (0xc0 | (c >> 6)), (int) (0x80 | (c & 0x3f)));
        else if (c < 0x10000) printf ("%c%c%c", (int) (0xe0 | (c >> 12)), (int) (0x80 | ((c >> 6) & 0x3f)),
                                      (int) (0x80 | (c & 0x3f)));
        else                  printf ("%c%c%c%c", (int) (0xf0 | (c >> 18)), (int) (0x80 | ((c >> 12) & 0x3f)),
                                      (int) (0x80 | ((c >> 6) & 0x3f)), (int) (0x80 | (c & 0x3f)));
    }

    putchar ('\n');
}

int main (int argc, char** argv)
{
    int first = 1;

    if (argc > 1 && strcmp (argv[1], "--utf8") == 0)
    {
        if (setlocale (LC_CTYPE, "C.UTF-8") == NULL)
            return 3;
        first = 2;
    }

    if (argc != first + 2)
    {
        fprintf (stderr, "usage: hidapi_probe [--utf8] VID PID\n");
        return 2;
    }

    const unsigned short vendorId = (unsigned short) strtoul (argv[first], NULL, 16);
    const unsigned short productId = (unsigned short) strtoul (argv[first + 1], NULL, 16);

    if (hid_init() != 0)
        return 1;

    struct hid_device_info* devices = hid_enumerate (vendorId, productId);

    if (devices == NULL)
    {
        printf ("devices=0\n");
        return 4;
    }

    for (struct hid_device_info* d = devices; d != NULL; d = d->next)
    {
        printf ("path=%s\n", d->path);
        printUtf8 ("manufacturer", d->manufacturer_string);
        printUtf8 ("product", d->product_string);
        printUtf8 ("serial", d->serial_number);
    }

    hid_device* device = hid_open_path (devices->path);
    hid_free_enumeration (devices);

    if (device == NULL)
    {
        printf ("open=failed\n");
        return 5;
    }

    unsigned char report[65] = { 0x00, 0x56 };
    unsigned char reply[64] = { 0 };
    int status = 1;

    if (hid_write (device, report, sizeof report) == (int) sizeof report
        && hid_read_timeout (device, reply, sizeof reply, 2000) > 3)
    {
        printf ("version=%.*s\n", (int) (sizeof reply - 3), (const char*) reply + 3);
        status = 0;
    }

    hid_close (device);
    hid_exit();
    return status;
}

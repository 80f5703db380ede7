// The one address policy for every image a service record names and the one colour parser for every
// colour it sends: each as a table of what the service may send and what the page keeps of it.
import { describe, expect, it } from 'vitest';
import { projectAnnotations, projectZoneShape, zoneCategories, zoneColors } from '../src/map/overlays';
import { serviceColor } from '../src/shared/color';
import { profileImageUrl } from '../src/shared/imageUrl';
import type { MapAnnotation } from '../src/types';

describe('profile image addresses', () => {
  it.each([
    // kept, as the address parser writes them
    ['https://cdn.example/a.png', 'https://cdn.example/a.png'],
    ['https://CDN.Example/a.png?s=64#x', 'https://cdn.example/a.png?s=64#x'],
    ['https://cdn.example:8443/a.png', 'https://cdn.example:8443/a.png'],
    ['https://cdn.example./a.png', 'https://cdn.example./a.png'],
    ['https://127.0.0.1.cdn.example/a.png', 'https://127.0.0.1.cdn.example/a.png'],
    ['https://localhost.cdn.example/a.png', 'https://localhost.cdn.example/a.png'],
    ['https://bücher.example/a.png', 'https://xn--bcher-kva.example/a.png'],
    // not https, or not an address at all
    ['http://cdn.example/a.png', null],
    ['HTTPS://cdn.example/a.png', 'https://cdn.example/a.png'],
    [' https://localhost/a.png', null],
    ['data:image/png;base64,AAAA', null],
    ['javascript:alert(1)', null],
    ['/a.png', null],
    ['//cdn.example/a.png', null],
    ['https://', null],
    ['', null],
    [42, null],
    [null, null],
    // this machine by name: localhost and the names under it, however written
    ['https://localhost/a.png', null],
    ['https://LOCALHOST/a.png', null],
    ['https://localhost:8443/a.png', null],
    ['https://localhost./', null],
    ['https://localhost.:8443/', null],
    ['https://localhost../', null],
    ['https://a.localhost./', null],
    ['https://voice.localhost/a.png', null],
    ['https://localhost\u3002/', null],
    ['https://localhost\uff0e/', null],
    ['https://localhost\uff61/', null],
    ['https://a\u3002localhost\u3002:8443/', null],
    ['https://local\nhost./', null],
    ['https://local\thost/', null],
    ['https://%6c%6fcalhost/', null],
    ['https://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54/', null],
    // a name of one label: a machine of the local network (or this one, by its own name)
    ['https://intranet/a.png', null],
    ['https://intranet./a.png', null],
    // an IP address in any form, this machine's or not
    ['https://127.0.0.1:8443/api/desktop/friends', null],
    ['https://127.9.9.9/a.png', null],
    ['https://127.1/a.png', null],
    ['https://2130706433/a.png', null],
    ['https://0x7f.1/a.png', null],
    ['https://0x7f000001/a.png', null],
    ['https://0177.0.0.1/a.png', null],
    ['https://127.0.0.1./a.png', null],
    ['https://0/a.png', null],
    ['https://0.0.0.0/a.png', null],
    ['https://93.184.216.34/a.png', null],
    ['https://[::1]:7880/a.png', null],
    ['https://[::]/a.png', null],
    ['https://[::ffff:127.0.0.1]/a.png', null],
    ['https://[::ffff:7f00:1]/a.png', null],
    ['https://[fe80::1]/a.png', null],
    ['https://[2606:2800:220:1::1]/a.png', null],
    // user information, whatever host follows
    ['https://user@cdn.example/a.png', null],
    ['https://user:pw@cdn.example/a.png', null],
    ['https://:pw@cdn.example/a.png', null],
    ['https://cdn.example@localhost/a.png', null],
    ['https://user@127.0.0.1/a.png', null],
    // names that are no DNS name
    ['https://a..b/a.png', null],
  ])('%j -> %j', (url, expected) => {
    expect(profileImageUrl(url)).toBe(expected);
  });
});

// Where the page uses each colour that a service record carries: a zone's own colour (its
// category's when unusable) and an annotation's colour, `categoryColor` before the `color` of its data.
const colourOf: Record<string, (value: unknown) => unknown> = {
  parsed: (value) => serviceColor(value, '#010203'),
  zone: (value) => zoneColors({ color: value }, zoneCategories[0]),
  'annotation category': (value) =>
    projectAnnotations([{ id: 'a', type: 'PATH', categoryColor: value, data: { points: [{ x: 1, y: 1 }, { x: 2, y: 2 }], color: '#0a0b0c' } } as MapAnnotation], 1, {})[0]
      .color,
  'label data': (value) => projectAnnotations([{ id: 'l', type: 'LABEL', data: { x: 1, y: 1, text: 'L', color: value } } as MapAnnotation], 1, {})[0].color,
  'icon data': (value) => projectAnnotations([{ id: 'i', type: 'ICON', data: { x: 1, y: 1, icon: 'pin', color: value } } as MapAnnotation], 1, {})[0].color,
};

describe('service colours', () => {
  it.each([
    ['parsed', '#abc', '#abc'],
    ['parsed', '#A1B2C3', '#A1B2C3'],
    ['parsed', '#a1b2c3d4', '#a1b2c3d4'],
    ['parsed', '#a1b2c3d', '#010203'],
    ['parsed', '#ab', '#010203'],
    ['parsed', '#abcd', '#010203'],
    ['parsed', 'abc', '#010203'],
    ['parsed', '#ggg', '#010203'],
    ['parsed', 'red', '#010203'],
    ['parsed', 'rgb(1,2,3)', '#010203'],
    ['parsed', 'currentColor', '#010203'],
    ['parsed', 'url(https://127.0.0.1/p.svg#g)', '#010203'],
    ['parsed', 'url(#facing-self)', '#010203'],
    ['parsed', '#abc url(https://127.0.0.1/p.svg#g)', '#010203'],
    ['parsed', '#112233;background:url(x)', '#010203'],
    ['parsed', '#112233\n', '#010203'],
    ['parsed', ' #112233', '#010203'],
    ['parsed', '', '#010203'],
    ['parsed', 0x112233, '#010203'],
    ['parsed', null, '#010203'],
    ['zone', '#112233', { outline: '#112233', fill: '#11223326' }],
    ['zone', '#123', { outline: '#123', fill: '#11223326' }],
    ['zone', '#11223344', { outline: '#11223344', fill: '#11223326' }],
    ['zone', 'url(https://127.0.0.1/p.svg#g)', { outline: '#60a5d6', fill: '#60a5d626' }],
    ['zone', undefined, { outline: '#60a5d6', fill: '#60a5d626' }],
    ['annotation category', '#bbb', '#bbb'],
    ['annotation category', 'url(https://127.0.0.1/p.svg#g)', '#0a0b0c'],
    ['annotation category', 'red', '#0a0b0c'],
    ['label data', '#cccccc80', '#cccccc80'],
    ['label data', 'url(https://127.0.0.1/p.svg#g)', undefined],
    ['icon data', 'expression(alert(1))', undefined],
    ['icon data', '#0f0', '#0f0'],
  ])('%s %j -> %j', (use, value, expected) => {
    expect(colourOf[use](value)).toEqual(expected);
  });
});

describe('a shape is drawn whole or not at all', () => {
  const inside = [{ x: 47, y: 47 }, { x: 53, y: 47 }, { x: 53, y: 53 }, { x: 47, y: 53 }];
  const path = (points: unknown) => projectAnnotations([{ id: 'p', type: 'PATH', data: { points } } as MapAnnotation], 10, {});
  const polygon = (points: unknown) => projectZoneShape({ type: 'polygon', points }, 10);

  it('a zone polygon and a path with every point on the map are drawn through all of them', () => {
    expect(polygon(inside)).toMatchObject({ kind: 'polygon', points: '0,0 600,0 600,600 0,600' });
    expect(path(inside)).toMatchObject([{ kind: 'path', points: '0,0 600,0 600,600 0,600' }]);
  });

  it.each([
    ['one point beyond the edge', [inside[0], { x: 100.5, y: 47 }, { x: 100.5, y: 53 }, inside[3]]],
    ['one point just outside', [...inside.slice(0, 3), { x: 47, y: -0.01 }]],
    ['one point far away', [...inside, { x: 1e300, y: 50 }]],
    ['one point not a number', [...inside, { x: Number.NaN, y: 50 }]],
    ['one point infinite', [...inside, { x: 50, y: Number.POSITIVE_INFINITY }]],
    ['one point as text', [...inside, { x: '50', y: 50 }]],
    ['one point missing its y', [...inside, { x: 50 }]],
    ['one entry not a point', [...inside, null]],
  ])('with %s neither is drawn', (_what, points) => {
    expect(polygon(points)).toBeNull();
    expect(path(points)).toEqual([]);
  });
});

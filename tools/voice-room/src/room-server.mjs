// A local voice room that the LiveKit client joins as it would join a LiveKit server: WebSocket
// signalling with LiveKit's protobuf messages, WebRTC (werift) on 127.0.0.1, audio only. Every
// participant is subscribed by the server to every other participant's audio. Both signalling
// modes of the client are served: one peer connection (`/rtc/v1`, the join request carries the first
// offer) and the two-connection fallback (`/rtc`, a publisher and a subscriber connection).
//
// Not a LiveKit server: no reconnection or resume, no data channels of its own, no video.
import crypto from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import zlib from 'node:zlib';
import { WebSocketServer } from 'ws';
import { RTCPeerConnection, MediaStreamTrack, RTCRtpCodecParameters, useAudioLevelIndication, useSdesMid } from 'werift';
import * as lk from '@livekit/protocol';
import { verifyToken } from './token.mjs';


export const SERVER_VERSION = '1.9.0';
export const PROTOCOL_VERSION = 16;
const PING_INTERVAL_S = 5;
const PING_TIMEOUT_S = 15;
// Active speakers: a track speaks while its audio level stays above this (in -dBov: 0 is the
// loudest, 127 silence) and for a moment after.
const SPEAKING_DBOV = 55;
const SPEAKING_HOLD_MS = 600;
const SPEAKER_TICK_MS = 200;

const shortId = (prefix) => `${prefix}_${crypto.randomBytes(6).toString('base64url').replace(/[-_]/g, 'x')}`;

function peerConfig() {
  return {
    codecs: {
      // Opus alone: a publisher then sends plain Opus that any subscriber can take as it is.
      audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111, parameters: 'minptime=10;useinbandfec=1' })],
      // Video slots of the client are answered inactive, but they need a codec to be accepted.
      video: [new RTCRtpCodecParameters({ mimeType: 'video/VP8', clockRate: 90000, payloadType: 96 })],
    },
    headerExtensions: { audio: [useSdesMid(), useAudioLevelIndication()] },
    iceAdditionalHostAddresses: ['127.0.0.1'],
    iceInterfaceAddresses: { udp4: '127.0.0.1' },
    iceUseIpv6: false,
    iceUseTcp: false,
    // One transport for every media section, also in the server's own offers.
    bundlePolicy: 'max-bundle',
  };
}

// Only loopback candidates are offered: the room serves this machine alone.
function loopbackOnly(sdp) {
  return sdp
    .split('\r\n')
    .filter((line) => !line.startsWith('a=candidate:') || / 127\.0\.0\.1 /.test(line))
    .join('\r\n');
}

async function gathered(pc, timeoutMs = 5000) {
  if (pc.iceGatheringState === 'complete') return;
  await new Promise((resolve) => {
    const timer = setTimeout(resolve, timeoutMs);
    const { unSubscribe } = pc.iceGatheringStateChange.subscribe((state) => {
      if (state === 'complete') {
        clearTimeout(timer);
        unSubscribe();
        resolve();
      }
    });
  });
}

/** The media sections of an SDP: mid, kind, direction and the track id of its msid. */
function mediaSections(sdp) {
  const sections = [];
  let current = null;
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith('m=')) {
      current = { kind: line.slice(2).split(' ')[0], mid: null, direction: 'sendrecv', trackId: null, port: line.split(' ')[1] };
      sections.push(current);
    } else if (current) {
      if (line.startsWith('a=mid:')) current.mid = line.slice(6).trim();
      else if (/^a=(sendrecv|sendonly|recvonly|inactive)$/.test(line.trim())) current.direction = line.trim().slice(2);
      else if (line.startsWith('a=msid:')) current.trackId = line.slice(7).trim().split(' ')[1] ?? null;
    }
  }
  return sections;
}

class PublishedTrack {
  constructor(owner, request) {
    this.owner = owner;
    this.cid = request.cid;
    this.info = new lk.TrackInfo({
      sid: shortId('TR'),
      type: lk.TrackType.AUDIO,
      name: request.name,
      muted: request.muted,
      source: request.source,
      disableDtx: request.disableDtx,
      stereo: request.stereo,
      mimeType: 'audio/opus',
      disableRed: true,
    });
    this.remote = null; // the werift track once media arrives
    this.packetsReceived = 0;
    this.packetsForwarded = 0;
    this.lastLoudAt = 0;
    this.level = 0;
    this.speaking = false;
    this.subscribers = new Map(); // participant sid → local werift track
  }

  attach(remote) {
    this.remote = remote;
    remote.onReceiveRtp.subscribe((rtp, extensions) => this.onRtp(rtp, extensions));
  }

  onRtp(rtp, extensions) {
    this.packetsReceived += 1;
    if (this.info.muted) return;
    const level = extensions?.['urn:ietf:params:rtp-hdrext:ssrc-audio-level']?.level;
    if (typeof level === 'number' && level <= SPEAKING_DBOV) {
      this.lastLoudAt = Date.now();
      this.level = Math.max(this.level * 0.8, 10 ** (-level / 20));
    }
    for (const local of this.subscribers.values()) {
      // The stack rewrites a packet in place while it sends it: every subscriber gets its own copy,
      // without the publisher's header extensions (their ids belong to the publisher's session).
      const copy = rtp.clone();
      copy.header.extensions = [];
      copy.header.extension = false;
      local.writeRtp(copy);
      this.packetsForwarded += 1;
    }
  }
}

class Participant {
  constructor(room, { claims, mode, ws }) {
    this.room = room;
    this.ws = ws;
    this.mode = mode; // 'single' (one peer connection) or 'dual' (publisher and subscriber)
    this.sid = shortId('PA');
    this.identity = claims.sub;
    this.name = typeof claims.name === 'string' ? claims.name : '';
    this.metadata = typeof claims.metadata === 'string' ? claims.metadata : '';
    this.attributes = { ...(claims.attributes && typeof claims.attributes === 'object' ? claims.attributes : {}) };
    const video = claims.video;
    this.permission = new lk.ParticipantPermission({
      canSubscribe: video.canSubscribe !== false,
      canPublish: video.canPublish !== false,
      canPublishData: video.canPublishData !== false,
      canUpdateMetadata: video.canUpdateOwnMetadata === true,
    });
    this.joinedAtMs = Date.now();
    this.version = 1;
    this.state = lk.ParticipantInfo_State.JOINED;
    this.tracks = new Map(); // track sid → PublishedTrack
    this.pendingTracks = new Map(); // cid → PublishedTrack, published but without media yet
    this.subscriptions = new Map(); // track sid → { track, local, mid, transceiver, negotiated }
    this.queue = Promise.resolve();
    this.offerId = 0;
    this.sectionsRequested = 0;
    this.subscriberBusy = false;
    this.subscriberAgain = false;
    this.closed = false;
    this.pub = this.newPeer();
    this.sub = mode === 'dual' ? this.newPeer() : null;
    this.early = { pub: [], sub: [] }; // candidates that came before their description
  }

  newPeer() {
    const pc = new RTCPeerConnection(peerConfig());
    this.room.server.peers.add(pc);
    pc.connectionStateChange.subscribe((state) => {
      if (state === 'closed') this.room.server.peers.delete(pc);
    });
    pc.onTrack.subscribe((track) => this.onRemoteTrack(pc, track));
    pc.connectionStateChange.subscribe((state) => this.room.server.log(`[room] ${this.identity} ${pc === this.pub ? 'publisher' : 'subscriber'} ${state}`));
    return pc;
  }

  info() {
    return new lk.ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      metadata: this.metadata,
      attributes: this.attributes,
      state: this.state,
      tracks: [...this.tracks.values(), ...this.pendingTracks.values()].map((t) => t.info),
      joinedAt: BigInt(Math.floor(this.joinedAtMs / 1000)),
      joinedAtMs: BigInt(this.joinedAtMs),
      version: this.version,
      permission: this.permission,
      isPublisher: this.tracks.size + this.pendingTracks.size > 0,
      clientProtocol: 1,
    });
  }

  send(kind, value) {
    if (this.closed || this.ws.readyState !== 1) return;
    this.ws.send(new lk.SignalResponse({ message: { case: kind, value } }).toBinary());
  }

  /** Runs signalling work for this participant one step after another. */
  serial(work) {
    this.queue = this.queue.then(() => (this.closed ? undefined : work())).catch((error) => {
      if (!this.closed) this.room.server.log(`[room] ${this.identity}: ${error?.stack ?? error}`);
    });
    return this.queue;
  }

  onRemoteTrack(pc, remote) {
    if (remote.kind !== 'audio') return;
    const transceiver = pc.getTransceivers().find((t) => t.receiver.tracks?.includes(remote) || t.receiver.track === remote);
    const cid = (transceiver && this.midToCid?.get(transceiver.mid)) ?? remote.id;
    let published = this.pendingTracks.get(cid);
    if (!published && this.pendingTracks.size === 1) published = [...this.pendingTracks.values()][0];
    if (!published) {
      this.room.server.log(`[room] ${this.identity}: media without a published track (${cid})`);
      return;
    }
    this.pendingTracks.delete(published.cid);
    this.tracks.set(published.info.sid, published);
    published.attach(remote);
  }

  async handleOffer(sd) {
    const sections = mediaSections(sd.sdp);
    this.midToCid = new Map(sections.filter((s) => s.trackId && s.direction.startsWith('send')).map((s) => [s.mid, s.trackId]));
    this.sectionsRequested = 0;
    await this.pub.setRemoteDescription({ type: 'offer', sdp: sd.sdp });
    await this.flushCandidates('pub');
    const midToTrackId = {};
    if (this.mode === 'single') {
      const bySection = new Map(sections.map((s) => [s.mid, s]));
      const used = new Set([...this.subscriptions.values()].map((s) => s.mid).filter(Boolean));
      const waiting = [...this.subscriptions.values()].filter((s) => !s.mid && !s.gone);
      for (const transceiver of this.pub.getTransceivers()) {
        const section = bySection.get(transceiver.mid);
        if (!section) continue;
        if (section.direction === 'recvonly' && section.port !== '0') {
          const taken = [...this.subscriptions.values()].find((s) => s.mid === transceiver.mid);
          if (taken) {
            transceiver.setDirection(taken.gone ? 'inactive' : 'sendonly');
            if (!taken.gone) midToTrackId[transceiver.mid] = taken.track.info.sid;
            continue;
          }
          if (transceiver.kind === 'audio' && waiting.length > 0 && !used.has(transceiver.mid)) {
            const sub = waiting.shift();
            await this.bindSender(transceiver, sub);
            sub.mid = transceiver.mid;
            used.add(transceiver.mid);
            midToTrackId[transceiver.mid] = sub.track.info.sid;
            transceiver.setDirection('sendonly');
          } else {
            transceiver.setDirection('inactive');
          }
        } else if (section.direction.startsWith('send')) {
          transceiver.setDirection('recvonly');
        }
      }
    }
    const answer = await this.pub.createAnswer();
    await this.pub.setLocalDescription(answer);
    await gathered(this.pub);
    if (process.env.TARN_VOICE_ROOM_DEBUG) this.room.server.log(`[room] answer to ${this.identity}:\n${this.pub.localDescription.sdp}`);
    this.send('answer', new lk.SessionDescription({ type: 'answer', sdp: loopbackOnly(this.pub.localDescription.sdp), id: sd.id, midToTrackId }));
    if (this.mode === 'single' && [...this.subscriptions.values()].some((s) => !s.mid && !s.gone)) this.requestSections();
  }

  async bindSender(transceiver, sub) {
    const sender = transceiver.sender;
    sender.trackId = sub.track.info.sid;
    sender.streamIds = [`${sub.track.owner.sid}|${sub.track.info.sid}`];
    await sender.replaceTrack(sub.local);
    sub.transceiver = transceiver;
  }

  // One-connection mode: the client makes the offers, so more receive slots are asked for and the
  // waiting tracks are bound in the answer to the client's next offer.
  requestSections() {
    const waiting = [...this.subscriptions.values()].filter((s) => !s.mid && !s.gone).length;
    if (waiting === 0 || this.sectionsRequested >= waiting) return;
    this.sectionsRequested = waiting;
    this.send('mediaSectionsRequirement', new lk.MediaSectionsRequirement({ numAudios: waiting, numVideos: 0 }));
  }

  // Two-connection mode: the server offers the subscriber connection, one offer at a time.
  async negotiateSubscriber() {
    if (this.subscriberBusy) {
      this.subscriberAgain = true;
      return;
    }
    const waiting = [...this.subscriptions.values()].filter((s) => !s.transceiver && !s.gone);
    if (waiting.length === 0) return;
    this.subscriberBusy = true;
    const midToTrackId = {};
    for (const sub of waiting) {
      const transceiver = this.sub.addTransceiver('audio', { direction: 'sendonly' });
      await this.bindSender(transceiver, sub);
    }
    const offer = await this.sub.createOffer();
    await this.sub.setLocalDescription(offer);
    await gathered(this.sub);
    for (const sub of this.subscriptions.values()) {
      if (sub.transceiver?.mid != null) {
        sub.mid = sub.transceiver.mid;
        if (!sub.gone) midToTrackId[sub.mid] = sub.track.info.sid;
      }
    }
    this.offerId += 1;
    this.send('offer', new lk.SessionDescription({ type: 'offer', sdp: loopbackOnly(this.sub.localDescription.sdp), id: this.offerId, midToTrackId }));
  }

  async handleSubscriberAnswer(sd) {
    if (!this.sub) return;
    await this.sub.setRemoteDescription({ type: 'answer', sdp: sd.sdp });
    await this.flushCandidates('sub');
    this.subscriberBusy = false;
    if (this.subscriberAgain) {
      this.subscriberAgain = false;
      await this.negotiateSubscriber();
    }
  }

  async addCandidate(trickle) {
    const which = trickle.target === lk.SignalTarget.SUBSCRIBER ? 'sub' : 'pub';
    let init;
    try {
      init = JSON.parse(trickle.candidateInit);
    } catch {
      return;
    }
    // Hidden (mDNS) host names are not resolved: the room reaches its clients on 127.0.0.1 alone.
    if (typeof init?.candidate !== 'string' || !init.candidate || /\.local\s/.test(init.candidate)) return;
    const pc = which === 'sub' ? this.sub : this.pub;
    if (!pc) return;
    if (!pc.remoteDescription) {
      this.early[which].push(init);
      return;
    }
    await pc.addIceCandidate(init).catch(() => {});
  }

  async flushCandidates(which) {
    const pc = which === 'sub' ? this.sub : this.pub;
    const list = this.early[which];
    this.early[which] = [];
    for (const init of list) await pc.addIceCandidate(init).catch(() => {});
  }

  /** Subscribes this participant to another participant's track. */
  subscribe(track) {
    if (this.subscriptions.has(track.info.sid) || this.closed) return;
    const local = new MediaStreamTrack({ kind: 'audio' });
    const sub = { track, local, mid: null, transceiver: null, gone: false };
    this.subscriptions.set(track.info.sid, sub);
    track.subscribers.set(this.sid, local);
    if (this.mode === 'single') this.serial(async () => this.requestSections());
    else this.serial(() => this.negotiateSubscriber());
  }

  unsubscribe(trackSid) {
    const sub = this.subscriptions.get(trackSid);
    if (!sub) return;
    sub.gone = true;
    sub.track.subscribers.delete(this.sid);
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    for (const sub of this.subscriptions.values()) sub.track.subscribers.delete(this.sid);
    // Signalling work under way (an offer that gathers candidates) ends first: a connection closed
    // in the middle of gathering would keep the sockets it opens afterwards.
    await Promise.race([this.queue, new Promise((resolve) => setTimeout(resolve, 6000).unref())]);
    await Promise.allSettled([this.pub.close(), this.sub?.close()]);
  }
}

class Room {
  constructor(server, name) {
    this.server = server;
    this.name = name;
    this.sid = shortId('RM');
    this.createdAt = Date.now();
    this.participants = new Map(); // sid → Participant
  }

  info() {
    return new lk.Room({
      sid: this.sid,
      name: this.name,
      emptyTimeout: 300,
      departureTimeout: 20,
      creationTime: BigInt(Math.floor(this.createdAt / 1000)),
      creationTimeMs: BigInt(this.createdAt),
      numParticipants: this.participants.size,
      enabledCodecs: [new lk.Codec({ mime: 'audio/opus' })],
    });
  }

  others(participant) {
    return [...this.participants.values()].filter((p) => p !== participant);
  }

  broadcast(kind, value, except = null) {
    for (const p of this.participants.values()) if (p !== except) p.send(kind, value);
  }

  /** Tells everyone (but `except`) that `participant` changed; its version grows with every update. */
  announce(participant, except = null) {
    participant.version += 1;
    this.broadcast('update', new lk.ParticipantUpdate({ participants: [participant.info()] }), except);
  }

  async join(participant, joinRequest) {
    const older = [...this.participants.values()].find((p) => p.identity === participant.identity);
    if (older) await this.remove(older, lk.DisconnectReason.DUPLICATE_IDENTITY);
    this.participants.set(participant.sid, participant);
    participant.send(
      'join',
      new lk.JoinResponse({
        room: this.info(),
        participant: participant.info(),
        otherParticipants: this.others(participant).map((p) => p.info()),
        serverVersion: SERVER_VERSION,
        serverInfo: new lk.ServerInfo({ edition: lk.ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: PROTOCOL_VERSION, nodeId: 'tarn-voice-room' }),
        subscriberPrimary: false,
        pingInterval: PING_INTERVAL_S,
        pingTimeout: PING_TIMEOUT_S,
        clientConfiguration: new lk.ClientConfiguration({ resumeConnection: lk.ClientConfigSetting.DISABLED }),
      }),
    );
    this.announce(participant, participant);
    const speaking = this.others(participant).filter((p) => p.speaking);
    if (speaking.length) participant.send('speakersChanged', new lk.SpeakersChanged({ speakers: speaking.map((p) => new lk.SpeakerInfo({ sid: p.sid, level: 0.5, active: true })) }));
    for (const other of this.others(participant)) for (const track of other.tracks.values()) participant.subscribe(track);
    for (const other of this.others(participant)) for (const track of other.pendingTracks.values()) participant.subscribe(track);
    for (const request of joinRequest?.addTrackRequests ?? []) this.addTrack(participant, request);
    if (joinRequest?.publisherOffer?.sdp) await participant.handleOffer(joinRequest.publisherOffer);
    this.server.log(`[room] ${participant.identity} joined ${this.name} (${participant.mode === 'single' ? 'one connection' : 'two connections'})`);
  }

  addTrack(participant, request) {
    if (!participant.permission.canPublish || request.type !== lk.TrackType.AUDIO) {
      participant.send('requestResponse', new lk.RequestResponse({ reason: lk.RequestResponse_Reason.NOT_ALLOWED, message: 'only audio can be published here', request: { case: 'addTrack', value: request } }));
      return;
    }
    const track = new PublishedTrack(participant, request);
    participant.pendingTracks.set(track.cid, track);
    participant.send('trackPublished', new lk.TrackPublishedResponse({ cid: request.cid, track: track.info }));
    // The update that lists the track reaches everyone before its media can.
    this.announce(participant, participant);
    for (const other of this.others(participant)) other.subscribe(track);
  }

  mute(participant, request) {
    const track = participant.tracks.get(request.sid) ?? [...participant.pendingTracks.values()].find((t) => t.info.sid === request.sid);
    if (!track) return;
    if (track.info.muted !== request.muted) {
      track.info.muted = request.muted;
      if (request.muted) {
        track.lastLoudAt = 0;
      }
      this.announce(participant, participant);
    }
  }

  updateMetadata(participant, request) {
    if (!participant.permission.canUpdateMetadata) {
      participant.send('requestResponse', new lk.RequestResponse({ requestId: request.requestId, reason: lk.RequestResponse_Reason.NOT_ALLOWED, message: 'does not have permission to update own metadata', request: { case: 'updateMetadata', value: request } }));
      return;
    }
    if (request.name) participant.name = request.name;
    if (request.metadata) participant.metadata = request.metadata;
    for (const [key, value] of Object.entries(request.attributes ?? {})) {
      if (value === '') delete participant.attributes[key];
      else participant.attributes[key] = value;
    }
    this.announce(participant); // everyone, the sender included
    participant.send('requestResponse', new lk.RequestResponse({ requestId: request.requestId, reason: lk.RequestResponse_Reason.OK }));
  }

  async remove(participant, reason) {
    if (!this.participants.has(participant.sid)) return;
    this.participants.delete(participant.sid);
    if (reason !== undefined) participant.send('leave', new lk.LeaveRequest({ canReconnect: false, reason, action: lk.LeaveRequest_Action.DISCONNECT }));
    participant.state = lk.ParticipantInfo_State.DISCONNECTED;
    for (const other of this.participants.values()) for (const sid of participant.tracks.keys()) other.unsubscribe(sid);
    for (const other of this.participants.values()) for (const t of participant.pendingTracks.values()) other.unsubscribe(t.info.sid);
    this.announce(participant);
    await participant.close();
    if (participant.ws.readyState === 1) participant.ws.close(1000, 'left');
    this.server.log(`[room] ${participant.identity} left ${this.name}`);
    if (this.participants.size === 0) this.server.rooms.delete(this.name);
  }

  speakerTick() {
    const now = Date.now();
    const changed = [];
    for (const p of this.participants.values()) {
      let level = 0;
      let speaking = false;
      for (const t of p.tracks.values()) {
        const active = !t.info.muted && now - t.lastLoudAt < SPEAKING_HOLD_MS;
        if (active) {
          speaking = true;
          level = Math.max(level, t.level);
        }
        if (!active) t.level = 0;
      }
      if (speaking !== p.speaking) {
        p.speaking = speaking;
        changed.push(new lk.SpeakerInfo({ sid: p.sid, level: speaking ? Math.min(1, level || 0.5) : 0, active: speaking }));
      }
    }
    if (changed.length) this.broadcast('speakersChanged', new lk.SpeakersChanged({ speakers: changed }));
  }

  status() {
    return {
      name: this.name,
      sid: this.sid,
      participants: [...this.participants.values()].map((p) => ({
        sid: p.sid,
        identity: p.identity,
        name: p.name,
        metadata: p.metadata,
        attributes: p.attributes,
        signalling: p.mode === 'single' ? 'single-pc' : 'dual-pc',
        speaking: !!p.speaking,
        publisherState: p.pub.connectionState,
        subscriberState: p.sub ? p.sub.connectionState : undefined,
        tracks: [...p.tracks.values(), ...p.pendingTracks.values()].map((t) => ({
          sid: t.info.sid,
          name: t.info.name,
          source: lk.TrackSource[t.info.source],
          muted: t.info.muted,
          packetsReceived: t.packetsReceived,
          packetsForwarded: t.packetsForwarded,
          subscribers: [...t.subscribers.keys()].map((sid) => this.participants.get(sid)?.identity).filter(Boolean),
        })),
      })),
    };
  }
}

export class RoomServer {
  /**
   * keys: Map of API key → secret. tls: { cert, key } (PEM) for wss, or null for ws.
   * singlePeerConnection: false answers the one-connection path with 404, as an older server does,
   * so that clients fall back to two connections.
   */
  constructor({ keys, tls = null, singlePeerConnection = true, log = (line) => process.stderr.write(`${line}\n`) }) {
    if (!keys || keys.size === 0) throw new Error('the room needs at least one API key');
    this.keys = keys;
    this.tls = tls;
    this.singlePeerConnection = singlePeerConnection;
    this.log = log;
    this.rooms = new Map(); // name → Room
    this.peers = new Set(); // every peer connection not closed yet
    this.http = tls ? https.createServer({ cert: tls.cert, key: tls.key }, (req, res) => this.onRequest(req, res)) : http.createServer((req, res) => this.onRequest(req, res));
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
    this.http.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    this.speakerTimer = setInterval(() => {
      for (const room of this.rooms.values()) room.speakerTick();
    }, SPEAKER_TICK_MS);
    this.speakerTimer.unref();
  }

  listen(port = 0, host = '127.0.0.1') {
    return new Promise((resolve, reject) => {
      this.http.once('error', reject);
      this.http.listen(port, host, () => {
        this.http.off('error', reject);
        resolve(this.http.address().port);
      });
    });
  }

  get port() {
    return this.http.address()?.port;
  }

  get url() {
    return `${this.tls ? 'wss' : 'ws'}://127.0.0.1:${this.port}`;
  }

  async close() {
    clearInterval(this.speakerTimer);
    for (const room of [...this.rooms.values()]) for (const p of [...room.participants.values()]) await room.remove(p, lk.DisconnectReason.SERVER_SHUTDOWN);
    for (const client of this.wss.clients) client.terminate();
    await Promise.allSettled([...this.peers].map((pc) => pc.close()));
    await new Promise((resolve) => this.http.close(resolve));
  }

  status() {
    return { rooms: [...this.rooms.values()].map((r) => r.status()) };
  }

  route(url) {
    const path = url.pathname.replace(/\/+$/, '');
    if (path === '/rtc') return { signalling: 'dual' };
    if (path === '/rtc/v1') return this.singlePeerConnection ? { signalling: 'single' } : { missing: true };
    if (path === '/rtc/validate') return { validate: true };
    if (path === '/rtc/v1/validate') return this.singlePeerConnection ? { validate: true } : { missing: true };
    return null;
  }

  onRequest(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const headers = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' };
    const reply = (status, body, type = 'text/plain; charset=utf-8') => {
      res.writeHead(status, { ...headers, 'Content-Type': type });
      res.end(body);
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...headers, 'Access-Control-Allow-Methods': 'GET', 'Access-Control-Allow-Headers': '*' });
      res.end();
      return;
    }
    if (req.method !== 'GET') return reply(405, 'method not allowed');
    if (url.pathname === '/status') return reply(200, JSON.stringify(this.status()), 'application/json');
    if (url.pathname === '/') return reply(200, 'OK');
    const route = this.route(url);
    if (!route || route.missing) return reply(404, 'page not found');
    if (route.validate) {
      const checked = verifyToken(url.searchParams.get('access_token'), this.keys);
      return checked.error ? reply(401, checked.error) : reply(200, 'success');
    }
    return reply(400, 'a WebSocket upgrade is expected here');
  }

  onUpgrade(req, socket, head) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
    };
    const route = this.route(url);
    if (!route || route.missing || route.validate) return refuse(404, 'page not found');
    const checked = verifyToken(url.searchParams.get('access_token'), this.keys);
    if (checked.error) {
      this.log(`[room] refused a join: ${checked.error}`);
      return refuse(401, checked.error);
    }
    let joinRequest = null;
    if (route.signalling === 'single') {
      try {
        const wrapped = lk.WrappedJoinRequest.fromBinary(Buffer.from(url.searchParams.get('join_request') ?? '', 'base64url'));
        const bytes = wrapped.compression === lk.WrappedJoinRequest_Compression.GZIP ? zlib.gunzipSync(wrapped.joinRequest) : wrapped.joinRequest;
        joinRequest = lk.JoinRequest.fromBinary(bytes);
      } catch {
        return refuse(400, 'malformed join request');
      }
    } else if (url.searchParams.get('reconnect') === '1') {
      return refuse(400, 'this room does not resume sessions');
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onJoin(ws, checked.claims, route.signalling, joinRequest));
  }

  onJoin(ws, claims, mode, joinRequest) {
    const name = claims.video.room;
    let room = this.rooms.get(name);
    if (!room) {
      room = new Room(this, name);
      this.rooms.set(name, room);
    }
    const participant = new Participant(room, { claims, mode, ws });
    ws.on('message', (data, isBinary) => {
      let request;
      try {
        request = isBinary ? lk.SignalRequest.fromBinary(new Uint8Array(data)) : lk.SignalRequest.fromJson(JSON.parse(data.toString()), { ignoreUnknownFields: true });
      } catch {
        return;
      }
      this.onSignal(room, participant, request.message);
    });
    ws.on('close', () => {
      if (room.participants.get(participant.sid) === participant) room.remove(participant).catch(() => {});
      else participant.close().catch(() => {});
    });
    ws.on('error', () => {});
    participant.serial(() => room.join(participant, joinRequest));
  }

  onSignal(room, participant, message) {
    if (!message?.case || participant.closed) return;
    const value = message.value;
    switch (message.case) {
      case 'offer':
        participant.serial(() => participant.handleOffer(value));
        break;
      case 'answer':
        participant.serial(() => participant.handleSubscriberAnswer(value));
        break;
      case 'trickle':
        participant.serial(() => participant.addCandidate(value));
        break;
      case 'addTrack':
        participant.serial(() => room.addTrack(participant, value));
        break;
      case 'mute':
        participant.serial(() => room.mute(participant, value));
        break;
      case 'updateMetadata':
        participant.serial(() => room.updateMetadata(participant, value));
        break;
      case 'ping':
        participant.send('pong', value);
        break;
      case 'pingReq':
        participant.send('pongResp', new lk.Pong({ lastPingTimestamp: value.timestamp, timestamp: BigInt(Date.now()) }));
        break;
      case 'leave':
        room.remove(participant).catch(() => {});
        break;
      default:
        // Subscription permissions, track settings, audio track updates, sync state: accepted and
        // ignored (every participant hears every other by the server's rule).
        break;
    }
  }
}
